// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_DISTRIBUTORCHOOSER_H
#define TIDEWIRE_DISTRIBUTORCHOOSER_H

#include "tidewire_export.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace Tidewire {

class DistributorChooserPrivate;

// Lets the user choose the UnifiedPush distributor of the application.
//
// Distributors are named by their Android package name. The saved choice is
// the application's, shared by all its connectors: saving another
// distributor moves every live connector of the process to it (each
// registration is unregistered at the old distributor and made anew, with a
// new token, at the new one), and connectors created later use it. A
// connector whose distributor was uninstalled goes to NoDistributor and
// waits for a choice.
//
// chooseByLink() lets the user pick through the distributor link that AND_3
// asks applications to offer the first time: the user's default distributor
// answers at once, otherwise the system asks the user. Keep the chooser
// alive until linkFinished() has been emitted.
//
// Outside Android (no JVM, or a desktop JVM with the loopback distributor)
// the same calls reach whatever Distributor class the JVM has.
class TIDEWIRE_EXPORT DistributorChooser : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString savedDistributor READ savedDistributor NOTIFY savedDistributorChanged)

public:
    enum LinkResult {
        Chosen = 0,      // a distributor was chosen, and is now the saved one
        Canceled = 1,    // the user went back without choosing
        Unavailable = 2, // no distributor handles the link, or it could not be started
    };
    Q_ENUM(LinkResult)

    explicit DistributorChooser(QObject *parent = nullptr);
    ~DistributorChooser() override;

    // The distributors that can be used on this device, in the order the
    // system lists them. The distributor that runs inside the application
    // for Google's push service is left out where Google Play services are
    // missing, since it cannot register there.
    Q_INVOKABLE QStringList distributors() const;
    // The name the user knows a distributor by; its package name when the
    // system has none for it.
    Q_INVOKABLE QString label(const QString &distributor) const;

    // Empty when none is saved.
    QString savedDistributor() const;
    // Saves a distributor of distributors() and moves the live connectors
    // to it; refuses (with a warning, returning false) any other name.
    Q_INVOKABLE bool saveDistributor(const QString &distributor);
    // Forgets the saved choice; connectors keep the distributor they use.
    Q_INVOKABLE void forgetDistributor();

    // Starts the distributor link; the result comes with linkFinished().
    Q_INVOKABLE void chooseByLink();

Q_SIGNALS:
    void savedDistributorChanged();
    // distributor is the chosen package name for Chosen, empty otherwise.
    void linkFinished(Tidewire::DistributorChooser::LinkResult result, const QString &distributor);

private:
    friend class DistributorChooserPrivate;
    const std::unique_ptr<DistributorChooserPrivate> d;
};

} // namespace Tidewire

#endif // TIDEWIRE_DISTRIBUTORCHOOSER_H
