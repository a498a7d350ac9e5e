// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_QMLCONNECTOR_H
#define TIDEWIRE_QMLCONNECTOR_H

#include <Tidewire/connector.h>

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace Tidewire {

// Connector in QML: the C++ Connector, made once its service name is known.
// QML sets properties after construction, so the service name is a property
// here that takes effect once: the connector is made when the component is
// complete (or, for an object made without a component, when the name is
// set), and every property set before that is applied right after it is
// made, as a C++ application would set it.
//
// The keys and the endpoint are strings in the form application servers
// take them; a message arrives as its bytes (an ArrayBuffer) and, where
// they are UTF-8, as text.
class QmlConnector : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(Connector)

    Q_PROPERTY(QString serviceName READ serviceName WRITE setServiceName NOTIFY serviceNameChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(RegistrationFailure registrationFailure READ registrationFailure
                   NOTIFY registrationFailureChanged)
    Q_PROPERTY(QString endpoint READ endpoint NOTIFY endpointChanged)
    Q_PROPERTY(QString contentEncryptionPublicKey READ contentEncryptionPublicKey
                   NOTIFY contentEncryptionKeysChanged)
    Q_PROPERTY(QString contentEncryptionAuthSecret READ contentEncryptionAuthSecret
                   NOTIFY contentEncryptionKeysChanged)
    // The same keys by the names of the subscription's "keys".
    Q_PROPERTY(QString publicKey READ contentEncryptionPublicKey
                   NOTIFY contentEncryptionKeysChanged)
    Q_PROPERTY(QString authSecret READ contentEncryptionAuthSecret
                   NOTIFY contentEncryptionKeysChanged)
    Q_PROPERTY(QVariantMap subscription READ subscription NOTIFY subscriptionChanged)
    Q_PROPERTY(QString vapidPublicKey READ vapidPublicKey WRITE setVapidPublicKey
                   NOTIFY vapidPublicKeyChanged)
    Q_PROPERTY(bool vapidPublicKeyRequired READ vapidPublicKeyRequired
                   WRITE setVapidPublicKeyRequired NOTIFY vapidPublicKeyRequiredChanged)
    Q_PROPERTY(bool encryptionRequired READ encryptionRequired WRITE setEncryptionRequired
                   NOTIFY encryptionRequiredChanged)
    Q_PROPERTY(bool temporarilyUnavailable READ isTemporarilyUnavailable
                   NOTIFY temporarilyUnavailableChanged)

public:
    // The values of Connector::State, for QML (Connector.Registered).
    enum State {
        Unregistered = Connector::Unregistered,
        Registering = Connector::Registering,
        Registered = Connector::Registered,
        NoDistributor = Connector::NoDistributor,
        Error = Connector::Error,
    };
    Q_ENUM(State)

    // The values of Connector::RegistrationFailure, for QML
    // (Connector.NetworkError): why the state is Error.
    enum RegistrationFailure {
        NoFailure = Connector::NoFailure,
        InternalError = Connector::InternalError,
        NetworkError = Connector::NetworkError,
        ActionRequired = Connector::ActionRequired,
        VapidRequired = Connector::VapidRequired,
        NoAnswer = Connector::NoAnswer,
        UnusableVapidKey = Connector::UnusableVapidKey,
    };
    Q_ENUM(RegistrationFailure)

    explicit QmlConnector(QObject *parent = nullptr);
    ~QmlConnector() override;

    QString serviceName() const;
    void setServiceName(const QString &serviceName);

    State state() const;
    RegistrationFailure registrationFailure() const;
    QString endpoint() const;
    // Unpadded base64url (RFC 8291, section 7); empty until the connector
    // is made. Reading them makes the key set if there is none yet.
    QString contentEncryptionPublicKey() const;
    QString contentEncryptionAuthSecret() const;
    // Connector::subscription() as a JavaScript object (a map, which QML
    // tools know in every Qt 6 where QJsonObject is not); empty while there
    // is no endpoint.
    QVariantMap subscription() const;

    QString vapidPublicKey() const;
    void setVapidPublicKey(const QString &vapidPublicKey);
    bool vapidPublicKeyRequired() const;
    void setVapidPublicKeyRequired(bool required);
    bool encryptionRequired() const;
    void setEncryptionRequired(bool required);
    // Connector::isTemporarilyUnavailable(); false until the connector is made.
    bool isTemporarilyUnavailable() const;

    Q_INVOKABLE void registerClient(const QString &description = QString());
    Q_INVOKABLE void unregisterClient();
    Q_INVOKABLE void removeState();

    // The C++ connector, null until the service name took effect.
    Connector *connector() const { return m_connector; }

    void classBegin() override;
    void componentComplete() override;

Q_SIGNALS:
    // message: the bytes as Connector::messageReceived gave them (decrypted
    // where possible); text: the same bytes as a string where they are
    // UTF-8, else undefined; decrypted: whether they were decrypted with
    // the connector's keys (Connector::pushMessageReceived).
    void messageReceived(const QByteArray &message, const QVariant &text, bool decrypted);
    void serviceNameChanged();
    // Without arguments, unlike the C++ ones: in a handler, `state`,
    // `registrationFailure` and `endpoint` are the properties.
    void stateChanged();
    // Before stateChanged, as in C++.
    void registrationFailureChanged();
    void endpointChanged();
    void contentEncryptionKeysChanged();
    // With endpointChanged and contentEncryptionKeysChanged.
    void subscriptionChanged();
    void vapidPublicKeyChanged();
    void vapidPublicKeyRequiredChanged();
    void encryptionRequiredChanged();
    void temporarilyUnavailableChanged();

private:
    void createConnector();
    // False, with a warning that names the call, while there is no connector.
    bool hasConnector(const char *call) const;

    Connector *m_connector = nullptr; // a child; made once
    QString m_serviceName;
    bool m_componentComplete = true; // false while a QML component builds this object
    // Set before the connector was made; applied once it is.
    QString m_vapidPublicKey;
    bool m_vapidPublicKeyRequired = false;
    bool m_encryptionRequired = false;
    bool m_vapidPublicKeySet = false;
    bool m_vapidPublicKeyRequiredSet = false;
    bool m_encryptionRequiredSet = false;
};

} // namespace Tidewire

#endif // TIDEWIRE_QMLCONNECTOR_H
