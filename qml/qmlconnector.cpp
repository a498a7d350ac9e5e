// SPDX-License-Identifier: LGPL-2.1-or-later
#include "qmlconnector.h"

#include <QtCore/QJsonObject>
#include <QtCore/QMetaMethod>
#include <QtCore/QStringDecoder>
#include <QtQml/QQmlInfo>

namespace Tidewire {

// Puts a C++ Connector behind a QML element whose properties can be set before that Connector
// exists. Until a service name takes effect, the setters keep their values in members, and the
// getters return those or an empty default. createConnector() then makes the Connector, applies
// what was set and relays its signals; from there on getters and setters go straight to it. State
// and failure values are cast between the two enums by number, so these assertions stop the build
// if the lists drift apart.
static_assert(int(QmlConnector::Unregistered) == int(Connector::Unregistered)
              && int(QmlConnector::Registering) == int(Connector::Registering)
              && int(QmlConnector::Registered) == int(Connector::Registered)
              && int(QmlConnector::NoDistributor) == int(Connector::NoDistributor)
              && int(QmlConnector::Error) == int(Connector::Error));
static_assert(int(QmlConnector::NoFailure) == int(Connector::NoFailure)
              && int(QmlConnector::InternalError) == int(Connector::InternalError)
              && int(QmlConnector::NetworkError) == int(Connector::NetworkError)
              && int(QmlConnector::ActionRequired) == int(Connector::ActionRequired)
              && int(QmlConnector::VapidRequired) == int(Connector::VapidRequired)
              && int(QmlConnector::NoAnswer) == int(Connector::NoAnswer)
              && int(QmlConnector::UnusableVapidKey) == int(Connector::UnusableVapidKey));

namespace {

// The form in which application servers take the keys (RFC 8291, section 7).
QString base64Url(const QByteArray &bytes)
{
    // A 65-byte public key gives 87 characters here, not 88 with one "=", and a 16-byte secret
    // gives 22, not 24. The result is plain ASCII, so fromLatin1() loses nothing.
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The message as text where it is UTF-8 throughout, else undefined in QML.
// A leading byte order mark is kept: the text holds every byte.
QVariant messageText(const QByteArray &message)
{
    // Stateless makes a sequence cut off at the end an error. Without it the decoder would hold
    // the bytes back for a next call: a message ending in E2 82, two thirds of a euro sign, would
    // pass as valid text with its end missing.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless
                               | QStringDecoder::Flag::ConvertInitialBom);
    // decode() only returns a proxy; the conversion runs on assignment to a QString. With auto
    // here, hasError() would be asked before anything was decoded.
    QString text = decoder.decode(message);
    if (decoder.hasError())
        return {};
    return text;
}

} // namespace

QmlConnector::QmlConnector(QObject *parent)
    : QObject(parent)
{
}

// The Connector is a child, so the QObject destructor deletes it, after this class's own members
// are gone.
QmlConnector::~QmlConnector() = default;

QString QmlConnector::serviceName() const
{
    return m_serviceName;
}

void QmlConnector::setServiceName(const QString &serviceName)
{
    // Checked before the connector is, so that assigning the name already in use again gives no
    // warning.
    if (serviceName == m_serviceName)
        return;
    if (m_connector) {
        // The name names the state file that holds the registration and the
        // keys the application server has: another name would be another
        // push channel.
        qmlWarning(this).nospace()
            << "serviceName is set once: keeping " << m_serviceName << ", ignoring "
            << serviceName << ". Make a new Connector for another service name.";
        return;
    }
    m_serviceName = serviceName;
    // Goes out before the connector is made: a handler that sets vapidPublicKey here still has it
    // stored and applied by createConnector().
    Q_EMIT serviceNameChanged();
    if (m_componentComplete && !m_serviceName.isEmpty())
        createConnector();
}

bool QmlConnector::isTemporarilyUnavailable() const
{
    return m_connector && m_connector->isTemporarilyUnavailable();
}

QmlConnector::State QmlConnector::state() const
{
    return m_connector ? State(m_connector->state()) : Unregistered;
}

QmlConnector::RegistrationFailure QmlConnector::registrationFailure() const
{
    return m_connector ? RegistrationFailure(m_connector->registrationFailure()) : NoFailure;
}

QString QmlConnector::endpoint() const
{
    return m_connector ? m_connector->endpoint() : QString();
}

QString QmlConnector::contentEncryptionPublicKey() const
{
    return m_connector ? base64Url(m_connector->contentEncryptionPublicKey()) : QString();
}

QString QmlConnector::contentEncryptionAuthSecret() const
{
    return m_connector ? base64Url(m_connector->contentEncryptionAuthSecret()) : QString();
}

QVariantMap QmlConnector::subscription() const
{
    return m_connector ? m_connector->subscription().toVariantMap() : QVariantMap();
}

QString QmlConnector::vapidPublicKey() const
{
    return m_connector ? m_connector->vapidPublicKey() : m_vapidPublicKey;
}

void QmlConnector::setVapidPublicKey(const QString &vapidPublicKey)
{
    if (m_connector) {
        // Nothing is emitted here: if the value changes, the Connector's own signal comes back
        // through the relay made in createConnector().
        m_connector->setVapidPublicKey(vapidPublicKey);
        return;
    }
    // Marked even if the value is the same as before, since the flag records that the application
    // chose a value, not that it changed.
    m_vapidPublicKeySet = true;
    if (vapidPublicKey == m_vapidPublicKey)
        return;
    m_vapidPublicKey = vapidPublicKey;
    Q_EMIT vapidPublicKeyChanged();
}

bool QmlConnector::vapidPublicKeyRequired() const
{
    return m_connector ? m_connector->vapidPublicKeyRequired() : m_vapidPublicKeyRequired;
}

void QmlConnector::setVapidPublicKeyRequired(bool required)
{
    if (m_connector) {
        m_connector->setVapidPublicKeyRequired(required);
        return;
    }
    m_vapidPublicKeyRequiredSet = true;
    if (required == m_vapidPublicKeyRequired)
        return;
    m_vapidPublicKeyRequired = required;
    Q_EMIT vapidPublicKeyRequiredChanged();
}

bool QmlConnector::encryptionRequired() const
{
    return m_connector ? m_connector->encryptionRequired() : m_encryptionRequired;
}

void QmlConnector::setEncryptionRequired(bool required)
{
    if (m_connector) {
        m_connector->setEncryptionRequired(required);
        return;
    }
    // With "encryptionRequired: false" the value equals the default, so no signal follows, but the
    // flag still makes createConnector() pass false on explicitly.
    m_encryptionRequiredSet = true;
    if (required == m_encryptionRequired)
        return;
    m_encryptionRequired = required;
    Q_EMIT encryptionRequiredChanged();
}

void QmlConnector::registerClient(const QString &description)
{
    if (hasConnector("registerClient()"))
        m_connector->registerClient(description);
}

void QmlConnector::unregisterClient()
{
    if (hasConnector("unregisterClient()"))
        m_connector->unregisterClient();
}

void QmlConnector::removeState()
{
    if (hasConnector("removeState()"))
        m_connector->removeState();
}

void QmlConnector::classBegin()
{
    // The QML engine calls this before it assigns properties. The member starts out true, so an
    // object made in plain C++, where nobody calls this, gets its connector straight from
    // setServiceName().
    m_componentComplete = false;
}

void QmlConnector::componentComplete()
{
    // Set before the check for a name: after the warning below, a later setServiceName() relies on
    // it to make the connector.
    m_componentComplete = true;
    if (m_serviceName.isEmpty()) {
        qmlWarning(this) << "serviceName is not set: this Connector does nothing until it is.";
        return;
    }
    createConnector();
}

// Guards the calls that need a connector. A refused call is dropped, not queued, so the caller has
// to repeat it.
bool QmlConnector::hasConnector(const char *call) const
{
    if (m_connector)
        return true;
    qmlWarning(this).nospace().noquote()
        << call << " ignored: set serviceName first"
        << (m_componentComplete ? "." : ", and call it once the component is complete.");
    return false;
}

void QmlConnector::createConnector()
{
    // Constructing the connector reads the state file, binds the distributor
    // and renews a stored registration. An unusable name is refused there,
    // with a warning; that connector then sends nothing.
    m_connector = new Connector(m_serviceName, this);
    // Right after construction, before the event loop delivers anything
    // (encryptionRequired) and before the stored registration is renewed
    // with another key (vapidPublicKey), as the C++ connector asks.
    if (m_encryptionRequiredSet)
        m_connector->setEncryptionRequired(m_encryptionRequired);
    // A property that was never set is not applied, which leaves the Connector's own value in
    // place instead of overwriting it with the default here.
    if (m_vapidPublicKeyRequiredSet)
        m_connector->setVapidPublicKeyRequired(m_vapidPublicKeyRequired);
    if (m_vapidPublicKeySet)
        m_connector->setVapidPublicKey(m_vapidPublicKey);

    connect(m_connector, &Connector::registrationFailureChanged, this,
            &QmlConnector::registrationFailureChanged);
    // The relays are made after the values above were applied, so changes from those setters are
    // not relayed; the comparisons at the end report what differs.
    connect(m_connector, &Connector::stateChanged, this, &QmlConnector::stateChanged);
    connect(m_connector, &Connector::endpointChanged, this, &QmlConnector::endpointChanged);
    connect(m_connector, &Connector::vapidPublicKeyChanged, this,
            &QmlConnector::vapidPublicKeyChanged);
    connect(m_connector, &Connector::vapidPublicKeyRequiredChanged, this,
            &QmlConnector::vapidPublicKeyRequiredChanged);
    connect(m_connector, &Connector::encryptionRequiredChanged, this,
            &QmlConnector::encryptionRequiredChanged);
    connect(m_connector, &Connector::temporarilyUnavailableChanged, this,
            &QmlConnector::temporarilyUnavailableChanged);
    // The connector's bytes are the receiver's own to keep (they outlive the
    // distributor's buffer), so they go on as they are: QML's ArrayBuffer
    // shares them. Only the text is new.
    connect(m_connector, &Connector::pushMessageReceived, this,
            [this](const QByteArray &message, bool decrypted) {
                // No text is made for nobody.
                static const QMetaMethod signal
                    = QMetaMethod::fromSignal(&QmlConnector::messageReceived);
                if (isSignalConnected(signal))
                    Q_EMIT messageReceived(message, messageText(message), decrypted);
            });
    // Chained to this object's own signals, and before the emissions below, so that those reach
    // subscription too. With a stored endpoint it is notified twice, by endpointChanged and by
    // contentEncryptionKeysChanged; without one, once.
    connect(this, &QmlConnector::endpointChanged, this, &QmlConnector::subscriptionChanged);
    connect(this, &QmlConnector::contentEncryptionKeysChanged, this,
            &QmlConnector::subscriptionChanged);

    // What the construction changed, as QML saw it before.
    if (m_connector->registrationFailure() != Connector::NoFailure)
        Q_EMIT registrationFailureChanged();
    if (m_connector->state() != Connector::Unregistered)
        Q_EMIT stateChanged();
    if (!m_connector->endpoint().isEmpty())
        Q_EMIT endpointChanged();
    // Compared with the stored value, because that is what the getter returned until now. A value
    // the Connector took over unchanged was already announced by the setter.
    if (m_connector->vapidPublicKey() != m_vapidPublicKey)
        Q_EMIT vapidPublicKeyChanged();
    if (m_connector->vapidPublicKeyRequired() != m_vapidPublicKeyRequired)
        Q_EMIT vapidPublicKeyRequiredChanged();
    if (m_connector->encryptionRequired() != m_encryptionRequired)
        Q_EMIT encryptionRequiredChanged();
    // Sent without a comparison: reading the keys would create a set if there is none, so that is
    // left to the bindings that use them.
    Q_EMIT contentEncryptionKeysChanged();
}

} // namespace Tidewire
