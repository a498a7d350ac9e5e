// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_QMLDISTRIBUTORCHOOSER_H
#define TIDEWIRE_QMLDISTRIBUTORCHOOSER_H

#include <Tidewire/distributorchooser.h>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtQml/qqmlregistration.h>

namespace Tidewire {

// DistributorChooser in QML, over a C++ chooser of its own. The choice is
// the application's: every chooser reads the same saved distributor, and a
// change or a link result reaches every chooser that is alive. Declare one
// where the choice is shown, and keep it until linkFinished. (Not a
// singleton: Qt 6.4 did not resolve a QML_SINGLETON of this module.)
class QmlDistributorChooser : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(DistributorChooser)

    Q_PROPERTY(QString savedDistributor READ savedDistributor NOTIFY savedDistributorChanged)

public:
    // The values of DistributorChooser::LinkResult, for QML
    // (DistributorChooser.Chosen).
    enum LinkResult {
        Chosen = DistributorChooser::Chosen,
        Canceled = DistributorChooser::Canceled,
        Unavailable = DistributorChooser::Unavailable,
    };
    Q_ENUM(LinkResult)

    explicit QmlDistributorChooser(QObject *parent = nullptr);
    ~QmlDistributorChooser() override;

    // As in C++: package names, and the name the user knows each by.
    Q_INVOKABLE QStringList distributors() const;
    Q_INVOKABLE QString label(const QString &distributor) const;

    QString savedDistributor() const;
    Q_INVOKABLE bool saveDistributor(const QString &distributor);
    Q_INVOKABLE void forgetDistributor();
    Q_INVOKABLE void chooseByLink();

    DistributorChooser *chooser() const { return m_chooser; }

Q_SIGNALS:
    void savedDistributorChanged();
    // distributor: the chosen package name for Chosen, empty otherwise.
    void linkFinished(Tidewire::QmlDistributorChooser::LinkResult result,
                      const QString &distributor);

private:
    DistributorChooser *const m_chooser; // a child
};

} // namespace Tidewire

#endif // TIDEWIRE_QMLDISTRIBUTORCHOOSER_H
