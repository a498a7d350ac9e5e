// SPDX-License-Identifier: LGPL-2.1-or-later
#include "connector_p.h"

#include "clientlog_p.h"
#include "contentencryption_p.h"
#include "distributorchooser_p.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <algorithm>

namespace Tidewire {

Q_GLOBAL_STATIC(LiveConnectors, liveConnectorList)

namespace {
// Known by name as soon as the library is loaded: queued connections and
// lookups by name may come before the first connector.
void registerStateType()
{
    qRegisterMetaType<Connector::State>();
    qRegisterMetaType<Connector::RegistrationFailure>();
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
    , commandTimer(new QTimer(this))
    , deliveryOnly(PlatformBridge::isWakeProcess())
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
    claim.queued = true;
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

Connector::RegistrationFailure Connector::registrationFailure() const
{
    return d->failure;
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
    if (!d->token.isEmpty())
        d->commands.dropQueuedRegister();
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
    d->removeClientState();
}

void ConnectorPrivate::applyDistributor(const QString &chosen)
{
    QString distributorName = chosen;
    bool moved = false;
    if (!token.isEmpty() && !tokenDistributor.isEmpty() && tokenDistributor != chosen) {
        // The registration belongs to the distributor that made it.
        if (!isDistributorInstalled(tokenDistributor)) {
            // Told, never replaced behind the application's back.
            loseDistributor();
            return;
        }
        // The state file names it; the token goes to no package that is
        // not a distributor of this device.
        const bool usable = isUsableDistributor(tokenDistributor);
        if (chosen.isEmpty() && !usable) {
            loseDistributor("cannot be used as a UnifiedPush distributor");
            return;
        }
        if (chosen.isEmpty()) {
            // No choice now (it was forgotten, and several are installed):
            // the one that holds the registration goes on.
            distributorName = tokenDistributor;
        } else {
            // Another distributor was chosen since: AND_3 has the token
            // forgotten once UNREGISTER is sent.
            qCDebug(ClientLog, "Moving the registration from %s to %s",
                    quotedName(tokenDistributor).constData(), quotedName(chosen).constData());
            if (usable)
                unregisterAt(tokenDistributor, token);
            forgetRegistration();
            moved = true;
        }
    }
    if (distributorName.isEmpty()) {
        qCWarning(ClientLog, "No UnifiedPush distributor found.");
        changeState(Connector::NoDistributor);
        return;
    }
    bindDistributor(distributorName);
    qCDebug(ClientLog, "Selected distributor %s", quotedName(distributorName).constData());
    // A file from before distributors were recorded: its registration is
    // taken to be the chosen one's, as it then was.
    if (!token.isEmpty() && tokenDistributor.isEmpty())
        tokenDistributor = distributorName;
    changeState(Connector::Unregistered);
    if (!token.isEmpty() || moved)
        owner->registerClient(description); // renew, or register at the new one
}

void ConnectorPrivate::moveToDistributor(const QString &chosen)
{
    if (chosen.isEmpty() || serviceName.isEmpty() || chosen == distributorName)
        return;
    const QPointer<ConnectorPrivate> alive(this);
    const bool registered = !token.isEmpty();
    // Registered anew unless the application's last request, queued or in
    // flight, was to unregister.
    const bool registerAgain = registered && commands.lastRequest() != Unregister;
    qCDebug(ClientLog, "Moving to distributor %s", quotedName(chosen).constData());
    if (registered) {
        // What is in flight was asked of the old distributor; its answer
        // will carry a token this connector no longer has.
        commandTimer->stop();
        commands.abandon();
        if (isUsableDistributor(tokenDistributor))
            unregisterAt(tokenDistributor, token);
        if (!forgetRegistration())
            return;
    }
    bindDistributor(chosen);
    // A failure was the old distributor's.
    if (state == Connector::NoDistributor || state == Connector::Error) {
        changeState(Connector::Unregistered);
        if (!alive)
            return;
    }
    if (registerAgain)
        owner->registerClient(description);
    else
        runPendingCommands();
}

void ConnectorPrivate::moveAllToDistributor(const QString &chosen)
{
    LiveConnectors *live = liveConnectors();
    if (!live)
        return;
    QList<QPointer<ConnectorPrivate>> here;
    {
        const QMutexLocker lock(&live->mutex);
        for (ConnectorPrivate *connector : std::as_const(live->list)) {
            if (connector->thread() == QThread::currentThread()) {
                here.append(connector);
            } else {
                QMetaObject::invokeMethod(
                    connector, [connector, chosen] { connector->moveToDistributor(chosen); },
                    Qt::QueuedConnection);
            }
        }
    }
    // Outside the lock: moving changes tokens, which takes it.
    for (const QPointer<ConnectorPrivate> &connector : std::as_const(here)) {
        if (connector)
            connector->moveToDistributor(chosen);
    }
}

bool ConnectorPrivate::isUsableDistributor(const QString &distributorName)
{
    if (distributorName.isEmpty())
        return false;
    const auto usable = PlatformBridge::listDistributors();
    return std::any_of(usable.cbegin(), usable.cend(),
                       [&](const auto &entry) { return entry.first == distributorName; });
}

bool ConnectorPrivate::loseDistributor(const char *why)
{
    qCWarning(ClientLog, "The UnifiedPush distributor %s %s: the registration is gone",
              quotedName(tokenDistributor.isEmpty() ? distributorName : tokenDistributor).constData(),
              why);
    commandTimer->stop();
    commands.abandon();
    releaseDistributor();
    // As if the distributor had sent UNREGISTERED.
    return forgetRegistration(Connector::NoDistributor);
}

bool ConnectorPrivate::checkDistributor()
{
    if (isDistributorInstalled(distributorName))
        return true;
    loseDistributor();
    return false;
}

void ConnectorPrivate::queueCommand(ClientCommand command)
{
    if (deliveryOnly) {
        qCWarning(ClientLog, "A connector in the wake process delivers stored messages only: "
                             "registrations are made in the application's main process.");
        return;
    }
    if (commands.add(command))
        runPendingCommands();
}

void ConnectorPrivate::runPendingCommands()
{
    while (commands.isIdle() && hasDistributor() && commands.hasPending()) {
        if (commands.next() == Register && vapidRequired && vapidPublicKey.isEmpty())
            return; // waits for a VAPID key, or for the requirement to go
        switch (commands.start()) {
        case Unregister:
            // A token kept after the distributor dropped the registration,
            // or stored and not renewed yet, still names one: unregistering
            // it makes the connector forget it, or the next start would
            // register it again.
            if (token.isEmpty()) {
                // Nothing is registered: never sent, or failed, whose
                // token is gone.
                commands.abandon();
                if (state == Connector::Error) {
                    const QPointer<ConnectorPrivate> alive(this);
                    changeState(Connector::Unregistered);
                    if (!alive)
                        return;
                }
                break;
            }
            if (!checkDistributor())
                return; // the registration went with it: nothing to unregister
            qCDebug(ClientLog, "Unregistering");
            // Started before the call: an answer made during it stops it.
            commandTimer->start(UnregisterAnswerLimit);
            startUnregistration();
            break;
        case Register: {
            if (state == Connector::Registered) {
                commands.abandon();
                break;
            }
            const QPointer<ConnectorPrivate> alive(this);
            if (!checkDistributor()) {
                // Registers once the application has chosen another one.
                if (alive)
                    commands.putBack(Register);
                return;
            }
            if (!vapidPublicKey.isEmpty() && !isUsableVapidKey(vapidPublicKey)) {
                // A distributor may ignore a REGISTER with such a key and
                // never answer, and no push service could check the
                // application server's signatures against it.
                qCWarning(ClientLog,
                          "Not registering: the VAPID public key is not an uncompressed P-256 "
                          "point in base64url.");
                commands.abandon();
                changeState(Connector::Error, Connector::UnusableVapidKey);
                if (!alive)
                    return;
                break;
            }
            changeState(Connector::Registering);
            if (!alive)
                return; // a receiver of stateChanged destroyed the connector
            registerRetried = false;
            sendRegistration();
            break;
        }
        case NoCommand:
            break;
        }
    }
}

void ConnectorPrivate::sendRegistration()
{
    if (token.isEmpty())
        token = QUuid::createUuid().toString(QUuid::WithBraces);
    tokenDistributor = distributorName;
    qCDebug(ClientLog, "Registering");
    // Started before the call: an answer made during it stops it.
    commandTimer->start(RegisterAnswerLimit);
    startRegistration();
}

void ConnectorPrivate::changeState(Connector::State newState,
                                   Connector::RegistrationFailure newFailure)
{
    if (newState != Connector::Error)
        newFailure = Connector::NoFailure;
    if (newFailure != Connector::NoFailure)
        qCDebug(ClientLog) << "changeState" << newState << newFailure;
    else
        qCDebug(ClientLog) << "changeState" << newState;
    const bool stateChanges = newState != state;
    const bool failureChanges = newFailure != failure;
    // A pause belongs to a registration: it ends with it.
    const bool resumes = temporarilyUnavailable && newState != Connector::Registered
        && newState != Connector::Registering;
    // All are set before any signal goes out.
    state = newState;
    failure = newFailure;
    if (resumes)
        temporarilyUnavailable = false;
    const QPointer<ConnectorPrivate> alive(this);
    if (failureChanges)
        Q_EMIT owner->registrationFailureChanged(newFailure);
    if (resumes && alive)
        Q_EMIT owner->temporarilyUnavailableChanged(false);
    if (stateChanges && alive)
        Q_EMIT owner->stateChanged(newState);
}

bool ConnectorPrivate::setTemporarilyUnavailable(bool unavailable)
{
    if (unavailable == temporarilyUnavailable)
        return true;
    temporarilyUnavailable = unavailable;
    const QPointer<ConnectorPrivate> alive(this);
    Q_EMIT owner->temporarilyUnavailableChanged(unavailable);
    return alive;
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

// The keys in the form application servers take (RFC 8291, section 7).
static QString base64Url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString Connector::serviceName() const
{
    return d->serviceName;
}

bool Connector::isTemporarilyUnavailable() const
{
    return d->temporarilyUnavailable;
}

QString Connector::publicKey() const
{
    return base64Url(contentEncryptionPublicKey());
}

QString Connector::authSecret() const
{
    return base64Url(contentEncryptionAuthSecret());
}

QJsonObject Connector::subscription() const
{
    if (d->endpoint.isEmpty())
        return {};
    return QJsonObject{
        {QStringLiteral("endpoint"), d->endpoint},
        {QStringLiteral("keys"),
         QJsonObject{{QStringLiteral("p256dh"), publicKey()},
                     {QStringLiteral("auth"), authSecret()}}},
    };
}

} // namespace Tidewire
