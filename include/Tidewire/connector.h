// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_CONNECTOR_H
#define TIDEWIRE_CONNECTOR_H

#include "tidewire_export.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QString>

namespace Tidewire {

class ConnectorPrivate;

// One push channel of the application. The connector binds a distributor,
// registers with it one request at a time, publishes the push endpoint and
// the Web Push public key and auth secret for the application server, and
// emits every message addressed to it, decrypted where possible. Its
// registration is kept in a state file named after the service name.
//
// A connector gets the distributor's callbacks on its own thread, in order,
// whichever thread they arrive on; a connector on a thread other than the
// caller's needs that thread's event loop running.
class TIDEWIRE_EXPORT Connector : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString endpoint READ endpoint NOTIFY endpointChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(RegistrationFailure registrationFailure READ registrationFailure
                   NOTIFY registrationFailureChanged)
    Q_PROPERTY(QString vapidPublicKey READ vapidPublicKey WRITE setVapidPublicKey
                   NOTIFY vapidPublicKeyChanged)
    Q_PROPERTY(bool vapidPublicKeyRequired READ vapidPublicKeyRequired
                   WRITE setVapidPublicKeyRequired NOTIFY vapidPublicKeyRequiredChanged)
    Q_PROPERTY(bool encryptionRequired READ encryptionRequired WRITE setEncryptionRequired
                   NOTIFY encryptionRequiredChanged STORED false)
    Q_PROPERTY(QString serviceName READ serviceName CONSTANT)
    Q_PROPERTY(QString publicKey READ publicKey NOTIFY endpointChanged)
    Q_PROPERTY(QString authSecret READ authSecret NOTIFY endpointChanged)
    Q_PROPERTY(QJsonObject subscription READ subscription NOTIFY endpointChanged)
    Q_PROPERTY(bool temporarilyUnavailable READ isTemporarilyUnavailable
                   NOTIFY temporarilyUnavailableChanged)

public:
    enum State {
        Unregistered = 0, // no registration, or a distributor was just bound
        Registering = 1,  // a register request waits for the distributor's answer
        Registered = 2,   // the distributor gave an endpoint
        NoDistributor = 3, // no distributor was found, or the registration's was uninstalled
        Error = 4,        // registering failed, went unanswered, or the VAPID key is unusable
    };
    Q_ENUM(State)

    // Why the state is Error; NoFailure in every other state. Each failure
    // gives up the token that failed: the next registration uses a new one,
    // since a distributor may refuse a token for good (one that another
    // application uses, for instance). A failure reported for a token that
    // has an endpoint, as when a registration that works is renewed, is
    // ignored: the registration stays as it was.
    enum RegistrationFailure {
        NoFailure = 0,
        // The distributor failed for a reason of its own, or gave none. The
        // connector tries once more at once, with a new token; if that fails
        // too it goes to Error. Call registerClient() again later.
        InternalError = 1,
        // The distributor could not reach its push server. Call
        // registerClient() again once the device is online.
        NetworkError = 2,
        // The user has to act in the distributor's app (log in, switch
        // UnifiedPush on) before it registers anything: say so, then call
        // registerClient() again, or let the user choose another
        // distributor (DistributorChooser).
        ActionRequired = 3,
        // The distributor needs the application server's VAPID key: set
        // vapidPublicKey, then call registerClient() again. Without a key
        // this distributor cannot be used.
        VapidRequired = 4,
        // The distributor did not answer within a minute; an endpoint that
        // still comes registers the connector. Call registerClient() again.
        // A renewal of a registration that has an endpoint (every start
        // renews it) is not a failure when it goes unanswered: the
        // connector stays Registered with its endpoint.
        NoAnswer = 5,
        // vapidPublicKey is not a P-256 public key: nothing was sent. Set a
        // usable key, then call registerClient() again.
        UnusableVapidKey = 6,
    };
    Q_ENUM(RegistrationFailure)

    explicit Connector(const QString &serviceName, QObject *parent = nullptr);
    // Tells the distributor nothing and keeps the state file.
    ~Connector() override;

    QString endpoint() const;
    State state() const;
    RegistrationFailure registrationFailure() const;

    // The application server's VAPID public key (RFC 8292), kept and
    // returned in unpadded base64url: padding and whitespace are dropped and
    // standard base64 is converted. A key that is not an uncompressed P-256
    // point is not sent; a registration with it ends in Error.
    QString vapidPublicKey() const;
    void setVapidPublicKey(const QString &vapidPublicKey);
    bool vapidPublicKeyRequired() const;
    void setVapidPublicKeyRequired(bool required);

    // Off by default: a message that does not decrypt is delivered as it
    // arrived, so that an application server that sends plain bodies still
    // reaches the application. On: only messages that decrypt with this
    // connector's keys, and so come from a sender that holds its public key
    // and auth secret (RFC 8291), are delivered; the others are dropped and
    // acknowledged. Not kept in the state file: set it right after
    // construction, before the event loop delivers anything.
    bool encryptionRequired() const;
    void setEncryptionRequired(bool required);

    // The name this connector was made with, which names the push channel
    // and its state file; empty if the name was refused.
    QString serviceName() const;

    // The description goes to the distributor, which may show it to the
    // user; it may be empty.
    void registerClient(const QString &description = QString());
    void unregisterClient();

    // Generate a key set on first use and store it with the registration.
    QByteArray contentEncryptionPublicKey() const; // 65-octet uncompressed P-256 point
    QByteArray contentEncryptionAuthSecret() const; // 16 octets
    // The same two in unpadded base64url, as application servers take them
    // (RFC 8291, section 7): the subscription's "p256dh" and "auth".
    QString publicKey() const;
    QString authSecret() const;
    // What an application server's Web Push library takes: the W3C Push
    // API's PushSubscription in JSON,
    //     {"endpoint": "https://…", "keys": {"p256dh": "…", "auth": "…"}}
    // Empty while there is no endpoint. QJsonDocument(s).toJson() gives
    // the text to send.
    QJsonObject subscription() const;

    // The distributor said it cannot deliver pushes for a while (it lost
    // its push server, or the user paused it): the registration and its
    // endpoint stay, and the state stays what it was. It ends with the
    // next endpoint or message from the distributor, or with the
    // registration. Not kept across restarts.
    bool isTemporarilyUnavailable() const;

    // Deletes the state file; the connector keeps its registration in memory.
    void removeState();

Q_SIGNALS:
    void messageReceived(const QByteArray &msg);
    // The same message, emitted right after messageReceived, and whether
    // it was decrypted with this connector's keys. Only a decrypted message
    // is known to come from the application server (RFC 8291, section 1);
    // one that was not (encryptionRequired off) may be forged: treat its
    // content as untrusted.
    void pushMessageReceived(const QByteArray &message, bool decrypted);
    void endpointChanged(const QString &endpoint);
    void stateChanged(Tidewire::Connector::State state);
    // Emitted before stateChanged, so that a receiver of either reads both
    // values as they now are.
    void registrationFailureChanged(Tidewire::Connector::RegistrationFailure failure);
    void vapidPublicKeyChanged();
    void vapidPublicKeyRequiredChanged();
    void encryptionRequiredChanged();
    void temporarilyUnavailableChanged(bool unavailable);

private:
    friend class ConnectorPrivate;
    ConnectorPrivate *const d;
};

} // namespace Tidewire

#endif // TIDEWIRE_CONNECTOR_H
