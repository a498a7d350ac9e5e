// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_CONNECTOR_H
#define TIDEWIRE_CONNECTOR_H

#include "tidewire_export.h"

#include <QtCore/QByteArray>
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
    Q_PROPERTY(QString vapidPublicKey READ vapidPublicKey WRITE setVapidPublicKey
                   NOTIFY vapidPublicKeyChanged)
    Q_PROPERTY(bool vapidPublicKeyRequired READ vapidPublicKeyRequired
                   WRITE setVapidPublicKeyRequired NOTIFY vapidPublicKeyRequiredChanged)
    Q_PROPERTY(bool encryptionRequired READ encryptionRequired WRITE setEncryptionRequired
                   NOTIFY encryptionRequiredChanged STORED false)

public:
    enum State {
        Unregistered = 0, // no registration, or a distributor was just bound
        Registering = 1,  // a register request waits for the distributor's answer
        Registered = 2,   // the distributor gave an endpoint
        NoDistributor = 3, // no distributor was found
        Error = 4,        // registering failed, went unanswered, or the VAPID key is unusable
    };
    Q_ENUM(State)

    explicit Connector(const QString &serviceName, QObject *parent = nullptr);
    // Tells the distributor nothing and keeps the state file.
    ~Connector() override;

    QString endpoint() const;
    State state() const;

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

    void registerClient(const QString &description);
    void unregisterClient();

    // Generate a key set on first use and store it with the registration.
    QByteArray contentEncryptionPublicKey() const; // 65-octet uncompressed P-256 point
    QByteArray contentEncryptionAuthSecret() const; // 16 octets

    // Deletes the state file; the connector keeps its registration in memory.
    void removeState();

Q_SIGNALS:
    void messageReceived(const QByteArray &msg);
    void endpointChanged(const QString &endpoint);
    void stateChanged(Tidewire::Connector::State state);
    void vapidPublicKeyChanged();
    void vapidPublicKeyRequiredChanged();
    void encryptionRequiredChanged();

private:
    friend class ConnectorPrivate;
    ConnectorPrivate *const d;
};

} // namespace Tidewire

#endif // TIDEWIRE_CONNECTOR_H
