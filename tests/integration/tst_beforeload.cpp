// SPDX-License-Identifier: LGPL-2.1-or-later
// The loopback distributor plays what Android does to an application that
// is not running: the push service takes messages for a registration while
// the library is not loaded into the JVM yet; MessageReceiver keeps and
// acknowledges them; once the program has run the library's JNI_OnLoad and
// made its connector, they arrive decrypted, in order, and each is
// acknowledged once. npm's web-push is the application server.

#include "../common/testjvm.h"
#include "pushsender.h"

#include <Tidewire/Connector>
#include <Tidewire/ContentEncryption>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>

using Tidewire::Connector;

namespace {

const QString Service = QStringLiteral("beforeload");
const QString Token = QStringLiteral("{00000000-0000-4000-8000-0000000000b1}");
// A registration that no connector of this program takes.
const QString OrphanToken = QStringLiteral("{00000000-0000-4000-8000-0000000000b2}");
constexpr int TimeoutMs = 120 * 1000;
constexpr char LoopbackService[] = "org/veltro/tidewire/LoopbackPushService";
constexpr char BeforeLoad[] = "org/veltro/tidewire/BeforeLoad";

QString base64Url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

class tst_BeforeLoad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void messagesBeforeTheLibraryArriveOnceAConnectorExists();
    void messagesThatCannotBeKeptAreRefused();

private:
    QString registerBeforeLoad(const QString &token = Token);
    int kept(const QString &token = Token);
    // {token, message id} rows of LoopbackPushService.deliveries() or acknowledgements().
    QList<QStringList> records(const char *method);
    bool failed();

    QTemporaryDir m_config;
    EmbeddedJvm m_jvm;
    std::unique_ptr<Connector> m_connector;
};

void tst_BeforeLoad::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    QString error;
    QVERIFY2(TestJvm::start(m_jvm,
                            {QStringLiteral(TIDEWIRE_LOOPBACK_JAR), QStringLiteral(TIDEWIRE_SCENE_JAR)},
                            &error, EmbeddedJvm::LoadHook::Later),
             qPrintable(error));
}

void tst_BeforeLoad::cleanupTestCase()
{
    m_connector.reset();
    m_jvm.callStaticVoid(LoopbackService, "stop");
    const QStringList warnings = TestJvm::jniWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    QString error;
    QVERIFY2(TestJvm::destroy(m_jvm, &error), qPrintable(error));
}

void tst_BeforeLoad::messagesBeforeTheLibraryArriveOnceAConnectorExists()
{
    // An earlier run registered: the state file holds the token and keys.
    const Tidewire::ContentEncryption keys = Tidewire::ContentEncryption::generateKeys();
    QVERIFY(keys.hasKeys());
    {
        QSettings state(m_config.path() + QStringLiteral("/tidewire-") + Service, QSettings::IniFormat);
        state.beginGroup(QStringLiteral("Client"));
        state.setValue(QStringLiteral("Token"), Token);
        state.setValue(QStringLiteral("ContentEncryptionPublicKey"), keys.publicKey());
        state.setValue(QStringLiteral("ContentEncryptionPrivateKey"), keys.privateKey());
        state.setValue(QStringLiteral("contentEncryptionAuthSecret"), keys.authSecret());
    }

    // The distributor knows the registration; the library is not loaded.
    const QString endpoint = registerBeforeLoad();
    QVERIFY2(endpoint.startsWith(QLatin1String("https://127.0.0.1:")), qPrintable(endpoint));
    const PushSender sender(m_jvm.callStaticString(LoopbackService, "certificatePath"));
    const QList<QByteArray> payloads{"first, while the application was not running", "second"};
    for (const QByteArray &payload : payloads) {
        const PushSender::Result sent = sender.sendNotification(
            endpoint, base64Url(keys.publicKey()), base64Url(keys.authSecret()), payload);
        QVERIFY2(sent.sent, qPrintable(sent.output));
    }
    // Kept, and acknowledged as soon as they were.
    QTRY_COMPARE_WITH_TIMEOUT(records("acknowledgements").size(), 2, TimeoutMs);
    QCOMPARE(records("acknowledgements"), records("deliveries"));
    QCOMPARE(kept(), 3); // the endpoint and the two messages

    // The program loads the library and makes its connector.
    QString error;
    QVERIFY2(m_jvm.runLoadHook(&error), qPrintable(error));
    m_connector = std::make_unique<Connector>(Service);
    QSignalSpy messages(m_connector.get(), &Connector::messageReceived);
    // Kept messages are replayed as soon as the connector claims its token:
    // a longer wait means that they never will be.
    QTRY_VERIFY2_WITH_TIMEOUT(messages.size() == 2,
                              qPrintable(QStringLiteral("%1 of the 2 kept messages arrived; %2 "
                                                        "events still kept: the kept events were "
                                                        "not replayed to the new connector")
                                             .arg(messages.size())
                                             .arg(kept())),
                              20000);
    QCOMPARE(messages.at(0).at(0).toByteArray(), payloads.at(0));
    QCOMPARE(messages.at(1).at(0).toByteArray(), payloads.at(1));
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->state(), Connector::Registered, TimeoutMs);
    QCOMPARE(m_connector->endpoint(), endpoint);
    // The renewal's endpoint too is kept first, and taken from the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(kept(), 0, TimeoutMs);

    // From now on each message is kept, acknowledged, and taken by the
    // connector at once.
    const PushSender::Result sent = sender.sendNotification(
        endpoint, base64Url(keys.publicKey()), base64Url(keys.authSecret()), "third, live");
    QVERIFY2(sent.sent, qPrintable(sent.output));
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 3, TimeoutMs);
    QCOMPARE(messages.at(2).at(0).toByteArray(), QByteArray("third, live"));
    QTRY_COMPARE_WITH_TIMEOUT(records("acknowledgements").size(), 3, TimeoutMs);
    // Each message acknowledged once, with its token.
    QCOMPARE(records("acknowledgements"), records("deliveries"));
    QCOMPARE(kept(), 0);
}

void tst_BeforeLoad::messagesThatCannotBeKeptAreRefused()
{
    // No connector takes this token, so every message waits in the store
    // until it is full: a message that finds it full must not get 201.
    const Tidewire::ContentEncryption keys = Tidewire::ContentEncryption::generateKeys();
    const QString endpoint = registerBeforeLoad(OrphanToken);
    QVERIFY2(endpoint.startsWith(QLatin1String("https://127.0.0.1:")), qPrintable(endpoint));
    constexpr int Messages = 600; // more than EventStore.MAX_EVENTS
    QProcess node;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NODE_EXTRA_CA_CERTS"),
                       m_jvm.callStaticString(LoopbackService, "certificatePath"));
    node.setProcessEnvironment(environment);
    node.start(QStringLiteral(TIDEWIRE_NODE),
               {QStringLiteral(TIDEWIRE_CLIENTS_SCRIPT), QStringLiteral(TIDEWIRE_NPM_MODULES_DIR),
                QStringLiteral("flow"), endpoint,
                QStringLiteral("--key=") + base64Url(keys.publicKey()),
                QStringLiteral("--auth=") + base64Url(keys.authSecret()),
                QStringLiteral("--messages=%1").arg(Messages), QStringLiteral("--senders=8")});
    QVERIFY2(node.waitForFinished(TimeoutMs), "the senders did not finish");
    const QByteArray output = node.readAllStandardOutput().trimmed();
    const QJsonObject result = QJsonDocument::fromJson(output.split('\n').constLast()).object();
    QVERIFY2(!result.isEmpty(), (output + node.readAllStandardError()).constData());
    QCOMPARE(result.value(QLatin1String("errors")).toArray().size(), 0);
    const QJsonObject statuses = result.value(QLatin1String("statuses")).toObject();
    const int created = statuses.value(QLatin1String("201")).toInt();
    const int refused = statuses.value(QLatin1String("503")).toInt();
    QVERIFY2(created + refused == Messages && refused > 0, output.constData());
    // Every 201 is a message that was kept (beside the endpoint), and
    // acknowledged; every 503 one that was not.
    QCOMPARE(kept(OrphanToken), created + 1);
    qsizetype acknowledged = 0;
    for (const QStringList &row : records("acknowledgements"))
        acknowledged += row.constFirst() == OrphanToken;
    QCOMPARE(acknowledged, qsizetype(created));
}

QString tst_BeforeLoad::registerBeforeLoad(const QString &token)
{
    JNIEnv *env = m_jvm.env();
    QString endpoint;
    if (env->PushLocalFrame(16) != JNI_OK)
        return endpoint;
    const jclass helper = env->FindClass(BeforeLoad);
    const jmethodID id = helper ? env->GetStaticMethodID(helper, "register",
                                                         "(Ljava/lang/String;)Ljava/lang/String;")
                                : nullptr;
    const jstring javaToken = env->NewString(reinterpret_cast<const jchar *>(token.utf16()),
                                             jsize(token.size()));
    const auto result
        = id ? static_cast<jstring>(env->CallStaticObjectMethod(helper, id, javaToken)) : nullptr;
    if (!failed() && result)
        endpoint = TestJvm::text(env, result);
    env->PopLocalFrame(nullptr);
    return endpoint;
}

int tst_BeforeLoad::kept(const QString &token)
{
    JNIEnv *env = m_jvm.env();
    if (env->PushLocalFrame(16) != JNI_OK)
        return -1;
    const jclass helper = env->FindClass(BeforeLoad);
    const jstring javaToken = env->NewString(reinterpret_cast<const jchar *>(token.utf16()),
                                             jsize(token.size()));
    const jint count = env->CallStaticIntMethod(
        helper, env->GetStaticMethodID(helper, "kept", "(Ljava/lang/String;)I"), javaToken);
    const bool javaFailed = failed();
    env->PopLocalFrame(nullptr);
    return javaFailed ? -1 : count;
}

QList<QStringList> tst_BeforeLoad::records(const char *method)
{
    JNIEnv *env = m_jvm.env();
    QList<QStringList> rows;
    if (env->PushLocalFrame(64) != JNI_OK)
        return rows;
    const jclass service = env->FindClass(LoopbackService);
    const auto array = static_cast<jobjectArray>(env->CallStaticObjectMethod(
        service, env->GetStaticMethodID(service, method, "()[[Ljava/lang/String;")));
    if (!failed() && array) {
        for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
            const auto row = static_cast<jobjectArray>(env->GetObjectArrayElement(array, i));
            QStringList fields;
            for (jsize j = 0; j < env->GetArrayLength(row); ++j) {
                const auto field = static_cast<jstring>(env->GetObjectArrayElement(row, j));
                fields.append(TestJvm::text(env, field));
                env->DeleteLocalRef(field);
            }
            rows.append(fields);
            env->DeleteLocalRef(row);
        }
    }
    env->PopLocalFrame(nullptr);
    return rows;
}

bool tst_BeforeLoad::failed()
{
    JNIEnv *env = m_jvm.env();
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

QTEST_GUILESS_MAIN(tst_BeforeLoad)
#include "tst_beforeload.moc"
