// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole push path in one process, as a desktop application runs it: a
// JVM with the loopback distributor, the library's Connector, and npm's
// web-push sending to the endpoint as an application server would.
//
// The functions run in their order and share one connector: register,
// messages, the push service's answers, unregistration, and a restart of the
// application that renews the stored token.

#include "../common/testjvm.h"
#include "loopbackrecords.h"
#include "pushsender.h"

#include <Tidewire/Connector>
#include <Tidewire/DistributorChooser>

#include <QtCore/QDir>
#include <QtCore/QMetaEnum>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>

using Tidewire::Connector;

namespace {

const QString Service = QStringLiteral("endtoend");
const QString Description = QStringLiteral("end-to-end test");
constexpr int TimeoutMs = 120 * 1000;
// Once the service has taken a message (its 201 is out), the connector has
// it within moments: a longer wait means that the library lost it, and the
// test says so at once instead of sitting out the general timeout.
constexpr int HandOverMs = 10 * 1000;
constexpr char NotHandedOver[] = "the push service took the message, but the connector did not "
                                 "emit it: the library lost it on the way to the connector";
constexpr char LoopbackService[] = "org/veltro/tidewire/LoopbackPushService";

// Waits for the answer to a registration; "" once registered, else what
// went wrong. An answer that is not an endpoint (a failure, or the
// library's own limit passing on a silent distributor) ends the wait at
// once and is named: QTRY would sit out its timeout and then twice as long
// again, past the test's own.
QString awaitRegistration(const Connector &connector)
{
    const auto answered = [&connector] {
        const Connector::State state = connector.state();
        return state != Connector::Registering && state != Connector::Unregistered;
    };
    if (!QTest::qWaitFor(answered, TimeoutMs))
        return QStringLiteral("no answer to the registration within %1 s").arg(TimeoutMs / 1000);
    if (connector.state() == Connector::Registered)
        return QString();
    const Connector::RegistrationFailure failure = connector.registrationFailure();
    return QStringLiteral("the connector did not register: state %1, failure %2%3")
        .arg(QString::fromLatin1(QMetaEnum::fromType<Connector::State>().valueToKey(connector.state())),
             QString::fromLatin1(QMetaEnum::fromType<Connector::RegistrationFailure>().valueToKey(failure)),
             failure == Connector::NoAnswer
                 ? QStringLiteral(" (the distributor's endpoint never reached the connector)")
                 : QString());
}

QString base64Url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray fromBase64Url(const QString &text)
{
    return QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding);
}

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void registers();
    void messagesArriveDecryptedAndAcknowledged_data();
    void messagesArriveDecryptedAndAcknowledged();
    void tamperedMessageArrivesAsSent();
    void pushServiceAnswers_data();
    void pushServiceAnswers();
    void unregisteredEndpointAnswers404();
    void restartRenewsStoredToken();
    void choosingChangingAndLosingTheDistributor();

private:
    // {token, message id} pairs the push service recorded.
    QList<QStringList> loopbackRecords(const char *method);
    // Every message the service accepted was acknowledged, with its token.
    void verifyAllAcknowledged();
    QString storedToken() const;
    // A static method of the loopback platform with one string argument.
    void callDistributor(const char *method, const QString &argument);
    QStringList acknowledgingDistributors();

    QTemporaryDir m_config;
    EmbeddedJvm m_jvm;
    std::unique_ptr<Connector> m_connector;
    std::unique_ptr<PushSender> m_sender;
    QString m_endpoint;
    QString m_publicKey;
    QString m_authSecret;
    QString m_certificate;
};

void tst_EndToEnd::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    QString error;
    QVERIFY2(TestJvm::start(m_jvm, {QStringLiteral(TIDEWIRE_LOOPBACK_JAR)}, &error),
             qPrintable(error));
}

void tst_EndToEnd::cleanupTestCase()
{
    m_connector.reset();
    m_jvm.callStaticVoid(LoopbackService, "stop");
    QVERIFY2(m_certificate.isEmpty() || !QFile::exists(m_certificate),
             "the service's temporary certificate outlives it");
    const QStringList warnings = TestJvm::jniWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    QString error;
    QVERIFY2(TestJvm::destroy(m_jvm, &error), qPrintable(error));
}

void tst_EndToEnd::registers()
{
    m_connector = std::make_unique<Connector>(Service);
    QCOMPARE(m_connector->state(), Connector::Unregistered);
    m_connector->registerClient(Description);
    {
        const QString failed = awaitRegistration(*m_connector);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    m_endpoint = m_connector->endpoint();
    static const QRegularExpression endpointForm(
        QStringLiteral("^https://127\\.0\\.0\\.1:[0-9]+/push/[A-Za-z0-9_-]{22}$"));
    QVERIFY2(endpointForm.match(m_endpoint).hasMatch(), qPrintable(m_endpoint));
    QVERIFY(!storedToken().isEmpty());
    m_publicKey = base64Url(m_connector->contentEncryptionPublicKey());
    m_authSecret = base64Url(m_connector->contentEncryptionAuthSecret());
    m_certificate = m_jvm.callStaticString(LoopbackService, "certificatePath");
    QVERIFY2(QFile::exists(m_certificate), qPrintable(m_certificate));
    m_sender = std::make_unique<PushSender>(m_certificate);
}

void tst_EndToEnd::messagesArriveDecryptedAndAcknowledged_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("ASCII") << QByteArray("Hello from an application server") << true;
    QTest::newRow("outside the BMP") << QStringLiteral("Grüße \U0001F30A e\u0301").toUtf8() << true;
    // RFC 8291, section 4: 3993 octets fill a 4096-octet body, the most a
    // push service must take; one more is refused with 413.
    QTest::newRow("3993 octets") << QByteArray(3993, 'x') << true;
    QTest::newRow("3994 octets") << QByteArray(3994, 'x') << false;
}

void tst_EndToEnd::messagesArriveDecryptedAndAcknowledged()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, accepted);
    QVERIFY(m_sender);
    QSignalSpy messages(m_connector.get(), &Connector::messageReceived);
    const qsizetype delivered = loopbackRecords("deliveries").size();

    const PushSender::Result sent
        = m_sender->sendNotification(m_endpoint, m_publicKey, m_authSecret, payload);
    if (!accepted) {
        QVERIFY2(!sent.sent && sent.output.contains(QLatin1String("statusCode: 413")),
                 qPrintable(sent.output));
        QCOMPARE(loopbackRecords("deliveries").size(), delivered);
        return;
    }
    QVERIFY2(sent.sent, qPrintable(sent.output));
    QCOMPARE(loopbackRecords("deliveries").size(), delivered + 1);
    // qWaitFor: QTRY would wait twice as long again before it reports.
    QVERIFY2(QTest::qWaitFor([&] { return messages.size() == 1; }, HandOverMs), NotHandedOver);
    QCOMPARE(messages.first().first().toByteArray(), payload);
    verifyAllAcknowledged();
}

void tst_EndToEnd::tamperedMessageArrivesAsSent()
{
    QVERIFY(m_sender);
    QSignalSpy messages(m_connector.get(), &Connector::messageReceived);
    const QJsonObject answer = m_sender->request(
        m_endpoint,
        {QStringLiteral("--key=") + m_publicKey, QStringLiteral("--auth=") + m_authSecret,
         QStringLiteral("--payload=") + base64Url("changed on the way"),
         QStringLiteral("--tamper")});
    QCOMPARE(answer.value(QLatin1String("status")).toInt(), 201);
    const QString messageId
        = answer.value(QLatin1String("location")).toString().section(QLatin1Char('/'), -1);
    QCOMPARE(loopbackRecords("deliveries").last().last(), messageId);

    // Decryption fails: the application gets the body as it came.
    // qWaitFor: QTRY would wait twice as long again before it reports.
    QVERIFY2(QTest::qWaitFor([&] { return messages.size() == 1; }, HandOverMs), NotHandedOver);
    QCOMPARE(messages.first().first().toByteArray(),
             fromBase64Url(answer.value(QLatin1String("body")).toString()));
    verifyAllAcknowledged();
}

void tst_EndToEnd::pushServiceAnswers_data()
{
    QTest::addColumn<QString>("target"); // "endpoint", "unknown" or a suffix of the endpoint
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("status");

    QTest::newRow("unknown endpoint")
        << QStringLiteral("unknown") << QStringLiteral("POST") << 16 << 404;
    QTest::newRow("below an endpoint")
        << QStringLiteral("/x") << QStringLiteral("POST") << 16 << 404;
    QTest::newRow("GET") << QStringLiteral("endpoint") << QStringLiteral("GET") << 0 << 405;
    QTest::newRow("DELETE") << QStringLiteral("endpoint") << QStringLiteral("DELETE") << 0 << 405;
    QTest::newRow("4097 octets") << QStringLiteral("endpoint") << QStringLiteral("POST") << 4097
                                 << 413;
    // Bodies that do not decrypt reach the application as they are.
    QTest::newRow("4096 octets") << QStringLiteral("endpoint") << QStringLiteral("POST") << 4096
                                 << 201;
    QTest::newRow("empty") << QStringLiteral("endpoint") << QStringLiteral("POST") << 0 << 201;
}

void tst_EndToEnd::pushServiceAnswers()
{
    QFETCH(QString, target);
    QFETCH(QString, method);
    QFETCH(int, size);
    QFETCH(int, status);
    QVERIFY(m_sender);

    QString url = m_endpoint;
    if (target == QLatin1String("unknown"))
        url = m_endpoint.section(QLatin1Char('/'), 0, -2)
            + QStringLiteral("/AAAAAAAAAAAAAAAAAAAAAA");
    else if (target != QLatin1String("endpoint"))
        url += target;
    QSignalSpy messages(m_connector.get(), &Connector::messageReceived);
    const qsizetype delivered = loopbackRecords("deliveries").size();

    const QJsonObject answer = m_sender->request(
        url, {QStringLiteral("--method=") + method, QStringLiteral("--raw=%1").arg(size)});
    QVERIFY2(!answer.contains(QLatin1String("error")),
             qPrintable(answer.value(QLatin1String("error")).toString()));
    QCOMPARE(answer.value(QLatin1String("status")).toInt(), status);
    if (status == 405)
        QCOMPARE(answer.value(QLatin1String("allow")).toString(), QStringLiteral("POST"));
    if (status != 201) {
        QCOMPARE(loopbackRecords("deliveries").size(), delivered);
        return;
    }
    QVERIFY(
        answer.value(QLatin1String("location"))
            .toString()
            .startsWith(m_endpoint.section(QLatin1Char('/'), 0, 2) + QStringLiteral("/message/")));
    // qWaitFor: QTRY would wait twice as long again before it reports.
    QVERIFY2(QTest::qWaitFor([&] { return messages.size() == 1; }, HandOverMs), NotHandedOver);
    const QByteArray body = fromBase64Url(answer.value(QLatin1String("body")).toString());
    QCOMPARE(body.size(), size);
    QCOMPARE(messages.first().first().toByteArray(), body);
    verifyAllAcknowledged();
}

void tst_EndToEnd::unregisteredEndpointAnswers404()
{
    QVERIFY(m_sender);
    m_connector->unregisterClient();
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->state(), Connector::Unregistered, TimeoutMs);
    QVERIFY(m_connector->endpoint().isEmpty());

    const QJsonObject answer = m_sender->request(m_endpoint, {QStringLiteral("--raw=16")});
    QCOMPARE(answer.value(QLatin1String("status")).toInt(), 404);
}

void tst_EndToEnd::restartRenewsStoredToken()
{
    QVERIFY(m_sender);
    m_connector->registerClient(Description);
    {
        const QString failed = awaitRegistration(*m_connector);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    const QString token = storedToken();
    const QString endpoint = m_connector->endpoint();
    QVERIFY(!token.isEmpty());
    QVERIFY2(endpoint != m_endpoint, "an unregistered endpoint came back");

    // The application ends and starts again; the distributor lives on.
    m_connector.reset();
    m_connector = std::make_unique<Connector>(Service);
    QCOMPARE(m_connector->state(), Connector::Registering);
    {
        const QString failed = awaitRegistration(*m_connector);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    QCOMPARE(storedToken(), token);
    QCOMPARE(m_connector->endpoint(), endpoint);
    QCOMPARE(base64Url(m_connector->contentEncryptionPublicKey()), m_publicKey);

    QSignalSpy messages(m_connector.get(), &Connector::messageReceived);
    const QByteArray payload("after the restart");
    const PushSender::Result sent
        = m_sender->sendNotification(endpoint, m_publicKey, m_authSecret, payload);
    QVERIFY2(sent.sent, qPrintable(sent.output));
    // qWaitFor: QTRY would wait twice as long again before it reports.
    QVERIFY2(QTest::qWaitFor([&] { return messages.size() == 1; }, HandOverMs), NotHandedOver);
    QCOMPARE(messages.first().first().toByteArray(), payload);
    QCOMPARE(loopbackRecords("deliveries").last().first(), token);
    verifyAllAcknowledged();
}

// A second distributor app is installed; the user moves the application to
// it, then uninstalls it, and chooses again through the distributor link.
void tst_EndToEnd::choosingChangingAndLosingTheDistributor()
{
    using Tidewire::DistributorChooser;
    QVERIFY(m_sender);
    QCOMPARE(m_connector->state(), Connector::Registered);
    const QString loopback = QStringLiteral("org.veltro.tidewire.loopback");
    const QString second = QStringLiteral("org.example.second");
    callDistributor("install", second);

    DistributorChooser chooser;
    QCOMPARE(chooser.distributors(), (QStringList{loopback, second}));
    QCOMPARE(chooser.label(loopback), QStringLiteral("Loopback"));
    QCOMPARE(chooser.savedDistributor(), loopback);

    // Changing: unregistered at the old one (its endpoint ends), registered
    // anew, with a new token, at the new one.
    const QString oldEndpoint = m_connector->endpoint();
    const QString oldToken = storedToken();
    QSignalSpy endpoints(m_connector.get(), &Connector::endpointChanged);
    QVERIFY(chooser.saveDistributor(second));
    {
        const QString failed = awaitRegistration(*m_connector);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    const QString newEndpoint = m_connector->endpoint();
    QVERIFY(newEndpoint != oldEndpoint);
    QVERIFY(storedToken() != oldToken);
    QCOMPARE(endpoints.size(), 2);
    QCOMPARE(endpoints.at(0).at(0).toString(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(m_sender->request(oldEndpoint, {QStringLiteral("--raw=16")})
                                  .value(QLatin1String("status"))
                                  .toInt(),
                              404, TimeoutMs);

    QSignalSpy messages(m_connector.get(), &Connector::messageReceived);
    const QByteArray payload("through the second distributor");
    const PushSender::Result sent
        = m_sender->sendNotification(newEndpoint, m_publicKey, m_authSecret, payload);
    QVERIFY2(sent.sent, qPrintable(sent.output));
    QVERIFY2(QTest::qWaitFor([&] { return messages.size() == 1; }, HandOverMs), NotHandedOver);
    QCOMPARE(messages.first().first().toByteArray(), payload);
    verifyAllAcknowledged();
    QCOMPARE(acknowledgingDistributors().last(), second);

    // Two distributors and no default: the link cannot choose alone.
    QSignalSpy linked(&chooser, &DistributorChooser::linkFinished);
    chooser.chooseByLink();
    QVERIFY(linked.wait(TimeoutMs));
    QCOMPARE(linked.at(0).at(0).value<DistributorChooser::LinkResult>(), DistributorChooser::Unavailable);

    // Losing it: noticed before the next command, and told.
    callDistributor("uninstall", second);
    QTest::ignoreMessage(QtWarningMsg, "The UnifiedPush distributor \"org.example.second\" is no "
                                       "longer installed: the registration is gone");
    m_connector->unregisterClient();
    QCOMPARE(m_connector->state(), Connector::NoDistributor);
    QCOMPARE(m_connector->endpoint(), QString());
    QCOMPARE(endpoints.last().at(0).toString(), QString());
    QCOMPARE(storedToken(), QString());
    QCOMPARE(m_sender->request(newEndpoint, {QStringLiteral("--raw=16")}).value(QLatin1String("status")).toInt(),
             404);

    // Choosing again: the only distributor left answers the link.
    chooser.chooseByLink();
    QVERIFY(linked.wait(TimeoutMs));
    QCOMPARE(linked.at(1).at(0).value<DistributorChooser::LinkResult>(), DistributorChooser::Chosen);
    QCOMPARE(linked.at(1).at(1).toString(), loopback);
    QCOMPARE(chooser.savedDistributor(), loopback);
    QCOMPARE(m_connector->state(), Connector::Unregistered);
    m_connector->registerClient(Description);
    {
        const QString failed = awaitRegistration(*m_connector);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    QVERIFY(!m_connector->endpoint().isEmpty());
}

void tst_EndToEnd::callDistributor(const char *method, const QString &argument)
{
    JNIEnv *env = m_jvm.env();
    QVERIFY(env->PushLocalFrame(8) == JNI_OK);
    const jclass distributor = env->FindClass("org/veltro/tidewire/LoopbackPlatform");
    const jmethodID id = distributor
        ? env->GetStaticMethodID(distributor, method, "(Ljava/lang/String;)V")
        : nullptr;
    if (id)
        env->CallStaticVoidMethod(distributor, id,
                                  env->NewString(reinterpret_cast<const jchar *>(argument.utf16()),
                                                 jsize(argument.size())));
    const bool failed = env->ExceptionCheck();
    if (failed) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    env->PopLocalFrame(nullptr);
    QVERIFY2(id && !failed, method);
}

QStringList tst_EndToEnd::acknowledgingDistributors()
{
    QStringList names;
    JNIEnv *env = m_jvm.env();
    if (env->PushLocalFrame(64) != JNI_OK)
        return names;
    const jclass service = env->FindClass(LoopbackService);
    const jmethodID id = service
        ? env->GetStaticMethodID(service, "acknowledgingDistributors", "()[Ljava/lang/String;")
        : nullptr;
    const auto array = id ? static_cast<jobjectArray>(env->CallStaticObjectMethod(service, id)) : nullptr;
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    } else if (array) {
        for (jsize i = 0; i < env->GetArrayLength(array); ++i)
            names.append(TestJvm::text(env, static_cast<jstring>(env->GetObjectArrayElement(array, i))));
    }
    env->PopLocalFrame(nullptr);
    return names;
}

QList<QStringList> tst_EndToEnd::loopbackRecords(const char *method)
{
    return LoopbackRecords::read(m_jvm.env(), method);
}

void tst_EndToEnd::verifyAllAcknowledged()
{
    // The library acknowledges right after it emitted the message, in the
    // same callback: nothing to wait for.
    const QList<QStringList> delivered = loopbackRecords("deliveries");
    const QList<QStringList> acknowledged = loopbackRecords("acknowledgements");
    QCOMPARE(acknowledged, delivered);
    QVERIFY(!delivered.isEmpty());
    QCOMPARE(acknowledged.last().first(), storedToken());
}

QString tst_EndToEnd::storedToken() const
{
    QSettings state(m_config.path() + QStringLiteral("/tidewire-") + Service, QSettings::IniFormat);
    return state.value(QStringLiteral("Client/Token")).toString();
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
