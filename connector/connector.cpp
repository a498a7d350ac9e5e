// SPDX-License-Identifier: LGPL-2.1-or-later
#include "connector_p.h"

#include "clientlog_p.h"
#include "contentencryption_p.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <atomic>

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

namespace {
std::atomic<bool> deliveryOnlyProcess{false};
} // namespace

bool isDeliveryOnlyProcess()
{
    return deliveryOnlyProcess.load();
}

void setDeliveryOnlyProcess()
{
    deliveryOnlyProcess.store(true);
}

ConnectorPrivate::ConnectorPrivate(Connector *owner)
    : QObject(owner)
    , owner(owner)
    , commandTimer(new QTimer(this))
    , deliveryOnly(isDeliveryOnlyProcess())
{
    commandTimer->setObjectName(QStringLiteral("commandTimeout"));
    commandTimer->setSingleShot(true);
    connect(commandTimer, &QTimer::timeout, this, &ConnectorPrivate::onCommandTimeout);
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
    // A key stored by an application that set it padded or in standard
    // base64 goes out in the form distributors expect.
    d->vapidPublicKey = ConnectorPrivate::normalisedVapidKey(d->vapidPublicKey);
    if (d->deliveryOnly) {
        // The main process keeps the registration; this one only delivers
        // the messages stored for it.
        if (!d->token.isEmpty())
            d->state = Connector::Registered;
        return;
    }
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
    // Another spelling of the current key changes nothing.
    const QString key = ConnectorPrivate::normalisedVapidKey(vapidPublicKey);
    if (key == d->vapidPublicKey)
        return;
    d->vapidPublicKey = key;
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
    // With a token held, a Register at the tail (waiting for a VAPID key, or
    // behind the command in flight) would renew the registration that the
    // token names, which the distributor may still hold. Cancelling it would
    // leave that registration in place and in the state file, for the next
    // start to renew: the Unregister takes its place instead.
    if (!d->token.isEmpty() && !d->pendingCommands.isEmpty()
        && d->pendingCommands.last() == Register) {
        d->pendingCommands.removeLast();
    }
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
    const QString path = d->clientStatePath();
    if (!path.isEmpty())
        QFile::remove(path);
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
    if (deliveryOnly) {
        qCWarning(ClientLog, "A connector in the wake process delivers stored messages only: "
                             "registrations are made in the application's main process.");
        return;
    }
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
            // A token kept after the distributor dropped the registration,
            // or stored and not renewed yet, still names one: unregistering
            // it makes the connector forget it, or the next start would
            // register it again.
            if (state == Connector::Unregistered && token.isEmpty()) {
                activeCommand = NoCommand;
                break;
            }
            qCDebug(ClientLog, "Unregistering");
            // Started before the call: an answer made during it stops it.
            commandTimer->start(UnregisterAnswerLimit);
            startUnregistration();
            break;
        case Register: {
            if (state == Connector::Registered) {
                activeCommand = NoCommand;
                break;
            }
            const QPointer<ConnectorPrivate> alive(this);
            if (!vapidPublicKey.isEmpty() && !isUsableVapidKey(vapidPublicKey)) {
                // A distributor may ignore a REGISTER with such a key and
                // never answer, and no push service could check the
                // application server's signatures against it.
                qCWarning(ClientLog,
                          "Not registering: the VAPID public key is not an uncompressed P-256 "
                          "point in base64url.");
                activeCommand = NoCommand;
                changeState(Connector::Error);
                if (!alive)
                    return;
                break;
            }
            changeState(Connector::Registering);
            if (!alive)
                return; // a receiver of stateChanged destroyed the connector
            if (token.isEmpty())
                token = QUuid::createUuid().toString(QUuid::WithBraces);
            qCDebug(ClientLog, "Registering");
            commandTimer->start(RegisterAnswerLimit);
            startRegistration();
            break;
        }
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

QString ConnectorPrivate::normalisedVapidKey(const QString &key)
{
    // Keys are copied from configuration files and server responses in
    // either base64 alphabet, padded or wrapped; whitespace and padding are
    // never part of the key, and AND_3 asks for unpadded base64url.
    QString normal;
    normal.reserve(key.size());
    for (QChar c : key) {
        if (c.isSpace())
            continue;
        if (c == QLatin1Char('+'))
            c = QLatin1Char('-');
        else if (c == QLatin1Char('/'))
            c = QLatin1Char('_');
        normal.append(c);
    }
    while (normal.endsWith(QLatin1Char('=')))
        normal.chop(1);
    return normal;
}

bool ConnectorPrivate::isUsableVapidKey(const QString &key)
{
    // RFC 8292, section 3.2: an uncompressed P-256 point (65 octets) in
    // base64url, which AND_3 requires as exactly 87 characters. The encoding
    // must also be the canonical one (no stray bits in the last character),
    // so that what the distributor receives is what a server computes.
    constexpr qsizetype PointSize = 65;
    const QByteArray text = key.toLatin1(); // anything else becomes '?' and fails
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != PointSize || decoded.decoded.at(0) != 0x04
        || decoded.decoded.toBase64(QByteArray::Base64UrlEncoding
                                    | QByteArray::OmitTrailingEquals)
            != text) {
        return false;
    }
    // OpenSSL refuses coordinates that are not a point on the curve.
    return importEcKey(decoded.decoded, {}) != nullptr;
}

void ConnectorPrivate::ensureContentKeys()
{
    if (contentKeys.hasKeys() || deliveryOnly)
        return;
    contentKeys = ContentEncryption::generateKeys();
    writeClientState();
}

} // namespace Tidewire
