// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_CONNECTORTESTCASE_H
#define TIDEWIRE_TESTS_CONNECTORTESTCASE_H

// What the tests of Connector, the state file, the fan-out and
// DistributorChooser share: the RFC 8291 example, state files written and
// read as the library does, and ConnectorTestCase, whose test cases run
// in a real JVM with the Java doubles of Distributor and MessageReceiver,
// a configuration folder of their own, and no warning left unchecked.

#include "jvmfixture.h"
#include "logrecorder.h"
#include "../contentencryption/webpushencryptor.h"

#include <Tidewire/Connector>
#include <Tidewire/ContentEncryption>
#include <Tidewire/DistributorChooser>

#include <QtCore/QDataStream>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaEnum>
#include <QtCore/QMetaProperty>
#include <QtCore/QMutex>
#include <QtCore/QPointer>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using Tidewire::Connector;
using Tidewire::ContentEncryption;
using Calls = QList<QStringList>;

namespace ConnectorTest {

// The worked example of RFC 8291, section 5: the receiver's keys and a
// message encrypted for them.
const QByteArray RfcPublicKey = QByteArray::fromBase64(
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4",
    QByteArray::Base64UrlEncoding);
const QByteArray RfcPrivateKey = QByteArray::fromBase64(
    "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94", QByteArray::Base64UrlEncoding);
const QByteArray RfcAuthSecret =
    QByteArray::fromBase64("BTBZMqHH6r4Tts7J_aSIgg", QByteArray::Base64UrlEncoding);
const QByteArray RfcBody = QByteArray::fromBase64(
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6"
    "TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulc"
    "y4a-fN",
    QByteArray::Base64UrlEncoding);
const QByteArray RfcPlaintext = "When I grow up, I want to be a watermelon";
// A VAPID public key as distributors expect it: the sender's P-256 point of
// that example (the key id in the message header), in unpadded base64url.
const QString VapidKey = QString::fromLatin1(
    RfcBody.mid(21, 65).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));

const QString Service = QStringLiteral("chat");
const QString Token = QStringLiteral("{00000000-0000-4000-8000-000000000001}");
const QString OtherToken = QStringLiteral("{00000000-0000-4000-8000-000000000002}");

inline QString statePath(const QString &service = Service)
{
    return QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath(QStringLiteral("tidewire-") + service);
}

struct StoredState
{
    QString token;
    QString endpoint;
    QString description;
    QVariant vapidRequired;
    QString vapidPublicKey;
    QByteArray publicKey;
    QByteArray privateKey;
    QByteArray authSecret;
    QString authSecretKey = QStringLiteral("contentEncryptionAuthSecret");
};

inline StoredState tokenOnly(const QString &token)
{
    StoredState state;
    state.token = token;
    return state;
}

// A stored registration with the RFC 8291 receiver's key set.
inline StoredState rfcState(const QString &token)
{
    StoredState state = tokenOnly(token);
    state.publicKey = RfcPublicKey;
    state.privateKey = RfcPrivateKey;
    state.authSecret = RfcAuthSecret;
    return state;
}

inline void writeState(const StoredState &s, const QString &service = Service)
{
    QSettings settings(statePath(service), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Client"));
    settings.setValue(QStringLiteral("Token"), s.token);
    settings.setValue(QStringLiteral("Endpoint"), s.endpoint);
    settings.setValue(QStringLiteral("Description"), s.description);
    if (s.vapidRequired.isValid())
        settings.setValue(QStringLiteral("VapidRequired"), s.vapidRequired);
    settings.setValue(QStringLiteral("VapidPublicKey"), s.vapidPublicKey);
    if (!s.publicKey.isNull()) {
        settings.setValue(QStringLiteral("ContentEncryptionPublicKey"), s.publicKey);
        settings.setValue(QStringLiteral("ContentEncryptionPrivateKey"), s.privateKey);
        settings.setValue(s.authSecretKey, s.authSecret);
    }
}

inline QVariantMap readState(const QString &service = Service)
{
    QSettings settings(statePath(service), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Client"));
    QVariantMap entries;
    for (const QString &key : settings.childKeys())
        entries.insert(key, settings.value(key));
    return entries;
}

inline int fileMode(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

inline QStringList registerCall(const QString &token, const QString &description = {},
                         const QString &vapid = QStringLiteral(""))
{
    return {QStringLiteral("register"), token, description.isNull() ? QStringLiteral("") : description, vapid};
}

// The connector's limit on the wait for the distributor's answer: a
// single-shot timer that runs while a command is in flight.
inline QTimer *answerTimer(const Connector &connector)
{
    return connector.findChild<QTimer *>(QStringLiteral("commandTimeout"));
}

// Lets the running limit pass at once; false if no limit runs.
inline bool expireAnswerLimit(const Connector &connector)
{
    QTimer *timer = answerTimer(connector);
    return timer && timer->isActive() && QMetaObject::invokeMethod(timer, "timeout");
}

} // namespace ConnectorTest

using namespace ConnectorTest;

class ConnectorTestCase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

protected:
    std::unique_ptr<Connector> makeConnector(const QString &service = Service);
    // A connector that has registered with Token and holds the RFC key set.
    std::unique_ptr<Connector> makeRegisteredConnector(const QString &service = Service,
                                                       const QString &token = Token);

    QTemporaryDir configDir;
    std::unique_ptr<LogRecorder> log;
};

#endif // TIDEWIRE_TESTS_CONNECTORTESTCASE_H
