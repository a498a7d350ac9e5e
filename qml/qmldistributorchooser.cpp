// SPDX-License-Identifier: LGPL-2.1-or-later
#include "qmldistributorchooser.h"

namespace Tidewire {

// Forwards each call from QML to a C++ DistributorChooser that lives as long as this object, and
// passes its two signals back. The link result is cast by number, which these assertions keep
// valid.
static_assert(int(QmlDistributorChooser::Chosen) == int(DistributorChooser::Chosen)
              && int(QmlDistributorChooser::Canceled) == int(DistributorChooser::Canceled)
              && int(QmlDistributorChooser::Unavailable) == int(DistributorChooser::Unavailable));

// The chooser is made here and the pointer is const, so the methods below use it without a null
// check.
QmlDistributorChooser::QmlDistributorChooser(QObject *parent)
    : QObject(parent)
    , m_chooser(new DistributorChooser(this))
{
    connect(m_chooser, &DistributorChooser::savedDistributorChanged, this,
            &QmlDistributorChooser::savedDistributorChanged);
    // A lambda, since the two LinkResult enums are distinct types and the signals cannot be
    // connected directly.
    connect(m_chooser, &DistributorChooser::linkFinished, this,
            [this](DistributorChooser::LinkResult result, const QString &distributor) {
                Q_EMIT linkFinished(LinkResult(result), distributor);
            });
}

QmlDistributorChooser::~QmlDistributorChooser() = default;

QStringList QmlDistributorChooser::distributors() const
{
    return m_chooser->distributors();
}

QString QmlDistributorChooser::label(const QString &distributor) const
{
    return m_chooser->label(distributor);
}

QString QmlDistributorChooser::savedDistributor() const
{
    return m_chooser->savedDistributor();
}

bool QmlDistributorChooser::saveDistributor(const QString &distributor)
{
    return m_chooser->saveDistributor(distributor);
}

void QmlDistributorChooser::forgetDistributor()
{
    m_chooser->forgetDistributor();
}

// Returns no result: the outcome arrives through linkFinished.
void QmlDistributorChooser::chooseByLink()
{
    m_chooser->chooseByLink();
}

} // namespace Tidewire
