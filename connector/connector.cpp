// SPDX-License-Identifier: LGPL-2.1-or-later
#include "connector_p.h"

#include "clientlog_p.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QUuid>

namespace Tidewire {

Q_GLOBAL_STATIC(LiveConnectors, liveConnectorList)

namespace {
// Known by name as soon as the library is loaded: queued connections and
// lookups by name may come before the first connector.
void registerStateType()
{
    qRegisterMetaType<Connector::State>();
}
Q_CONSTRUCTOR_FUNCTION(registerStateType)
} // namespace

LiveConnectors *liveConnectors()
{
    return liveConnectorList.isDestroyed() ? nullptr : liveConnectorList();
}

ConnectorPrivate::ConnectorPrivate(Connector *owner)
    : QObject(owner)
    , owner(owner)
{
    if (LiveConnectors *live = liveConnectors()) {
        const QMutexLocker lock(&live->mutex);
        live->list.append(this);
    }
    // Events stored for the token come once control is back in the event
    // loop: the application has connected its slots and set its properties.
    claimQueued = true;
    QMetaObject::invokeMethod(this, &ConnectorPrivate::claimToken, Qt::QueuedConnection);
}

ConnectorPrivate::~ConnectorPrivate()
{
    // Leaving the list first: a callback on another thread that found this
    // connector has posted its event by now, and ~QObject drops it.
    if (LiveConnectors *live = liveConnectors()) {
        const QMutexLocker lock(&live->mutex);
        live->list.removeAll(this);
    }
}

Connector::Connector(const QString &serviceName, QObject *parent)
    : QObject(parent)
    , d(new ConnectorPrivate(this))
{
    if (serviceName.isEmpty()) {
        qCWarning(ClientLog, "empty D-Bus service name!");
        return;
    }
    // The name becomes part of the state file's path, which holds the
    // private key: a name that would lead out of the configuration folder
    // is refused, and the connector then works as one without a name.
    if (!ConnectorPrivate::isUsableServiceName(serviceName)) {
        // Quoted by QDebug, which escapes control characters.
        qCWarning(ClientLog).nospace() << "Refusing the service name " << serviceName
                                       << ": it must name a file in the configuration folder";
        return;
    }
    d->serviceName = serviceName;
    d->readClientState();
    d->applyDistributor(ConnectorPrivate::chooseDistributor());
}

// The private object goes with the other QObject children.
Connector::~Connector() = default;

QString Connector::endpoint() const
{
    return d->endpoint;
}

Connector::State Connector::state() const
{
    return d->state;
}

QString Connector::vapidPublicKey() const
{
    return d->vapidPublicKey;
}

void Connector::setVapidPublicKey(const QString &vapidPublicKey)
{
    if (vapidPublicKey == d->vapidPublicKey)
        return;
    d->vapidPublicKey = vapidPublicKey;
    Q_EMIT vapidPublicKeyChanged();
    if (!d->token.isEmpty()) {
        // Renew the registration with the new key. The separator keeps the
        // Register from cancelling an Unregister that is still queued.
        d->queueCommand(Unregister);
        d->queueCommand(NoCommand);
        d->queueCommand(Register);
    } else {
        d->runPendingCommands();
    }
}

bool Connector::vapidPublicKeyRequired() const
{
    return d->vapidRequired;
}

void Connector::setVapidPublicKeyRequired(bool required)
{
    if (required == d->vapidRequired)
        return;
    d->vapidRequired = required;
    Q_EMIT vapidPublicKeyRequiredChanged();
    d->runPendingCommands();
}

bool Connector::encryptionRequired() const
{
    return d->encryptionRequired;
}

void Connector::setEncryptionRequired(bool required)
{
    if (required == d->encryptionRequired)
        return;
    d->encryptionRequired = required;
    Q_EMIT encryptionRequiredChanged();
}

void Connector::registerClient(const QString &description)
{
    qCDebug(ClientLog) << "registerClient" << d->state;
    d->description = description;
    d->queueCommand(Register);
}

void Connector::unregisterClient()
{
    qCDebug(ClientLog) << "unregisterClient" << d->state;
    d->queueCommand(Unregister);
}

QByteArray Connector::contentEncryptionPublicKey() const
{
    d->ensureContentKeys();
    return d->contentKeys.publicKey();
}

QByteArray Connector::contentEncryptionAuthSecret() const
{
    d->ensureContentKeys();
    return d->contentKeys.authSecret();
}

void Connector::removeState()
{
    QFile::remove(d->clientStatePath());
}

void ConnectorPrivate::applyDistributor(const QString &distributorName)
{
    if (distributorName.isEmpty()) {
        qCWarning(ClientLog, "No UnifiedPush distributor found.");
        changeState(Connector::NoDistributor);
        return;
    }
    bindDistributor(distributorName);
    qCDebug(ClientLog) << "Selected distributor" << distributorName;
    changeState(Connector::Unregistered);
    if (!token.isEmpty())
        owner->registerClient(description); // renew the stored registration
}

void ConnectorPrivate::queueCommand(ClientCommand command)
{
    if (!pendingCommands.isEmpty()) {
        const ClientCommand last = pendingCommands.last();
        if (command == last)
            return;
        if ((command == Register && last == Unregister)
            || (command == Unregister && last == Register)) {
            // Opposites meeting at the tail cancel each other.
            pendingCommands.removeLast();
            return;
        }
    } else if (command == activeCommand) {
        return;
    }
    pendingCommands.append(command);
    runPendingCommands();
}

void ConnectorPrivate::runPendingCommands()
{
    while (activeCommand == NoCommand && hasDistributor() && !pendingCommands.isEmpty()) {
        if (pendingCommands.first() == Register && vapidRequired && vapidPublicKey.isEmpty())
            return; // waits for a VAPID key, or for the requirement to go
        activeCommand = pendingCommands.takeFirst();
        switch (activeCommand) {
        case Unregister:
            if (state == Connector::Unregistered) {
                activeCommand = NoCommand;
                break;
            }
            qCDebug(ClientLog, "Unregistering");
            startUnregistration();
            break;
        case Register:
            if (state == Connector::Registered) {
                activeCommand = NoCommand;
                break;
            }
            {
                const QPointer<ConnectorPrivate> alive(this);
                changeState(Connector::Registering);
                if (!alive)
                    return; // a receiver of stateChanged destroyed the connector
            }
            if (token.isEmpty())
                token = QUuid::createUuid().toString(QUuid::WithBraces);
            qCDebug(ClientLog, "Registering");
            startRegistration();
            break;
        case NoCommand:
            break;
        }
    }
}

void ConnectorPrivate::changeState(Connector::State newState)
{
    qCDebug(ClientLog) << "changeState" << newState;
    if (newState == state)
        return;
    state = newState;
    Q_EMIT owner->stateChanged(newState);
}

void ConnectorPrivate::ensureContentKeys()
{
    if (contentKeys.hasKeys())
        return;
    contentKeys = ContentEncryption::generateKeys();
    writeClientState();
}

} // namespace Tidewire
