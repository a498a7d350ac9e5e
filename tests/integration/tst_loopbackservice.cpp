// SPDX-License-Identifier: LGPL-2.1-or-later
// The loopback push service under hostile and long traffic, in one process
// as a desktop application runs it: clients that stall, trickle or send too
// much (loopbackclients.mjs, in Node.js) while real messages, encrypted
// with npm's web-push, flow to a Connector.
//
// The functions run in their order. The service first runs with a long
// timeout, so that nothing it closes by time can pass for a fault; then it
// restarts with a timeout of one second for the stalled clients; the last
// function stops it.

#include "../common/testjvm.h"
#include "loopbackrecords.h"

#include <Tidewire/Connector>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using Tidewire::Connector;

namespace {

const QString Service = QStringLiteral("loopbackservice");
constexpr int TimeoutMs = 120 * 1000;
constexpr char LoopbackService[] = "org/veltro/tidewire/LoopbackPushService";
// LoopbackPushService.MAX_RECORDS and MAX_CONNECTIONS.
constexpr qsizetype MaxRecords = 1000;
constexpr int MaxConnections = 128;

QString base64Url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Runs loopbackclients.mjs to its end; its JSON line, or {"error": output}.
QJsonObject runClients(const QString &certificate, const QStringList &arguments,
                       QProcess *started = nullptr)
{
    QProcess own;
    QProcess &node = started ? *started : own;
    if (!started) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NODE_EXTRA_CA_CERTS"), certificate);
        node.setProcessEnvironment(environment);
        node.start(QStringLiteral(TIDEWIRE_NODE),
                   QStringList{QStringLiteral(TIDEWIRE_CLIENTS_SCRIPT),
                               QStringLiteral(TIDEWIRE_NPM_MODULES_DIR)}
                       + arguments);
    }
    // The event loop runs meanwhile: the connectors of this thread take
    // their messages out of the event store while the clients send, as an
    // application's would (a blocking wait would fill the store).
    QDeadlineTimer deadline(TimeoutMs);
    while (node.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(10);
    if (node.state() != QProcess::NotRunning) {
        node.kill();
        node.waitForFinished();
    }
    const QByteArray output = node.readAllStandardOutput();
    const QByteArray lastLine = output.trimmed().split('\n').constLast();
    const QJsonDocument answer = QJsonDocument::fromJson(lastLine);
    if (!answer.isObject())
        return {{QStringLiteral("error"),
                 QString::fromUtf8(output + node.readAllStandardError())}};
    return answer.object();
}

// For a failure message: the answers expected, where there is a value to
// show, and everything the clients reported.
QString expectedAndGot(const QJsonValue &expected, const QJsonObject &got)
{
    QString text;
    if (expected.isArray())
        text = QStringLiteral("expected answers ")
            + QString::fromUtf8(QJsonDocument(expected.toArray()).toJson(QJsonDocument::Compact))
            + QStringLiteral("; ");
    else if (expected.isObject())
        text = QStringLiteral("expected answers ")
            + QString::fromUtf8(QJsonDocument(expected.toObject()).toJson(QJsonDocument::Compact))
            + QStringLiteral("; ");
    return text + QStringLiteral("the clients reported ")
        + QString::fromUtf8(QJsonDocument(got).toJson(QJsonDocument::Compact));
}

} // namespace

class tst_LoopbackService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void messagesPassStalledClients_data();
    void messagesPassStalledClients();
    void refusedRequestsGetTheirAnswer_data();
    void refusedRequestsGetTheirAnswer();
    void renegotiationIsRefused();
    void storeFolderMustBeOwn_data();
    void storeFolderMustBeOwn();
    void runFilesArePrivateAndGoAtExit();
    void vapidIsChecked();
    void stalledClientsAreClosed();
    void messageWhileStoppingGets503();

private:
    // Starts the service with this timeout (seconds) through a new connector.
    void registerWithTimeout(const char *seconds);
    QList<QStringList> loopbackRecords(const char *method);
    int servicePort();
    QStringList clientOptions() const
    {
        return {m_endpoint, QStringLiteral("--key=") + m_publicKey,
                QStringLiteral("--auth=") + m_authSecret};
    }

    QTemporaryDir m_config;
    EmbeddedJvm m_jvm;
    std::unique_ptr<Connector> m_connector;
    QString m_endpoint;
    QString m_publicKey;
    QString m_authSecret;
    QString m_certificate;
    qsizetype m_messagesSent = 0;
};

void tst_LoopbackService::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    QString error;
    QVERIFY2(TestJvm::start(m_jvm, {QStringLiteral(TIDEWIRE_LOOPBACK_JAR)}, &error),
             qPrintable(error));
    // Long enough that no stalled client is closed for its time while
    // messages flow, however slow the machine.
    registerWithTimeout("600");
    if (QTest::currentTestFailed())
        return;
}

void tst_LoopbackService::cleanupTestCase()
{
    m_connector.reset();
    m_jvm.callStaticVoid(LoopbackService, "stop");
    const QStringList warnings = TestJvm::jniWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    m_jvm.destroy();
}

void tst_LoopbackService::registerWithTimeout(const char *seconds)
{
    JNIEnv *env = m_jvm.env();
    const jclass system = env->FindClass("java/lang/System");
    const jmethodID setProperty = env->GetStaticMethodID(
        system, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
    const jstring name = env->NewStringUTF("tidewire.loopback.timeout");
    const jstring value = env->NewStringUTF(seconds);
    env->DeleteLocalRef(env->CallStaticObjectMethod(system, setProperty, name, value));
    QVERIFY(!env->ExceptionCheck());
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(value);
    env->DeleteLocalRef(system);

    // The service reads the property when it starts, which the first
    // connector does.
    m_connector.reset();
    m_jvm.callStaticVoid(LoopbackService, "stop");
    m_connector = std::make_unique<Connector>(Service);
    if (m_connector->state() == Connector::Unregistered)
        m_connector->registerClient(QStringLiteral("loopback service test"));
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->state(), Connector::Registered, TimeoutMs);
    m_endpoint = m_connector->endpoint();
    m_publicKey = base64Url(m_connector->contentEncryptionPublicKey());
    m_authSecret = base64Url(m_connector->contentEncryptionAuthSecret());
    m_certificate = m_jvm.callStaticString(LoopbackService, "certificatePath");
    QVERIFY2(QFile::exists(m_certificate), qPrintable(m_certificate));
}

void tst_LoopbackService::messagesPassStalledClients_data()
{
    QTest::addColumn<int>("stalled"); // connections of each stalled kind
    QTest::addColumn<int>("idle"); // more TLS connections that send nothing
    QTest::addColumn<int>("churn"); // TCP connections that reconnect whenever closed
    QTest::addColumn<int>("handshakes"); // TCP connections stalled in their TLS handshake
    QTest::addColumn<int>("heads"); // TLS connections that trickle a request head
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("senders");

    // tcp-silent, tls-silent, partial-record, head-unfinished and
    // body-unfinished: 50 connections, far more than threads that serve
    // real clients would be if they were shared.
    QTest::newRow("stalled clients") << 10 << 0 << 0 << 0 << 0 << 40 << 4;
    // Beyond the limit on connections: the longest waiting make room.
    QTest::newRow("crowd of silent TLS clients") << 0 << 300 << 0 << 0 << 0 << 40 << 4;
    // Connections that come back as soon as they are closed keep the
    // service at its limit the whole time: a sender's keep-alive
    // connection is never the one closed, and no message is passed on
    // twice.
    QTest::newRow("churn beside keep-alive senders") << 0 << 0 << 200 << 0 << 0 << 400 << 8;
    // Every connection taken by a handshake or a request head that has
    // begun and stalls: the service's timeout is far longer than the
    // clients wait for an answer, so senders pass only if such connections
    // are closed for them.
    QTest::newRow("stalled handshakes at the limit")
        << 0 << 0 << 0 << int(MaxConnections) << 0 << 40 << 4;
    QTest::newRow("trickling heads at the limit")
        << 0 << 0 << 0 << 0 << int(MaxConnections) << 40 << 4;
    // Past the bound of the records, in order at each sender.
    QTest::newRow("long run") << 4 << 0 << 0 << 0 << 0 << int(MaxRecords) + 200 << 8;
}

void tst_LoopbackService::messagesPassStalledClients()
{
    QFETCH(int, stalled);
    QFETCH(int, idle);
    QFETCH(int, churn);
    QFETCH(int, handshakes);
    QFETCH(int, heads);
    QFETCH(int, messages);
    QFETCH(int, senders);
    QSignalSpy received(m_connector.get(), &Connector::messageReceived);

    const QJsonObject result = runClients(
        m_certificate,
        QStringList{QStringLiteral("flow")} + clientOptions()
            + QStringList{QStringLiteral("--stalled=%1").arg(stalled),
                          QStringLiteral("--idle=%1").arg(idle),
                          QStringLiteral("--churn=%1").arg(churn),
                          QStringLiteral("--handshakes=%1").arg(handshakes),
                          QStringLiteral("--heads=%1").arg(heads),
                          QStringLiteral("--messages=%1").arg(messages),
                          QStringLiteral("--senders=%1").arg(senders)});
    const QByteArray described = QJsonDocument(result).toJson(QJsonDocument::Compact);
    qInfo("%s", described.constData());
    QVERIFY2(!result.contains(QLatin1String("error")), described.constData());
    QCOMPARE(result.value(QLatin1String("errors")).toArray().size(), 0);
    QCOMPARE(result.value(QLatin1String("statuses")).toObject(),
             QJsonObject({{QStringLiteral("201"), messages}}));
    const int open = result.value(QLatin1String("stillOpen")).toInt();
    if (churn > 0) {
        // The churn met the limit: connections were closed to make room.
        QVERIFY2(result.value(QLatin1String("churnClosed")).toInt() > 0, described.constData());
    }
    if (handshakes + heads > 0) {
        // Some were closed for the senders, never more than the limit open.
        QVERIFY2(open < handshakes + heads, described.constData());
    } else if (idle == 0 && churn == 0) {
        // Below the limit, none was closed to let messages through: the
        // three kinds past their handshake were still waiting when the
        // last message was answered (the two others have a handshake's
        // shorter deadline, which a long run may outlast).
        QCOMPARE(result.value(QLatin1String("stalled")).toInt(), stalled * 5);
        QVERIFY2(open >= stalled * 3, described.constData());
    } else {
        QVERIFY2(open <= MaxConnections, described.constData());
    }

    // Each message once, and in the order its sender sent it.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), messages, TimeoutMs);
    QHash<int, int> next; // sender -> next message number
    for (const QList<QVariant> &signal : std::as_const(received)) {
        const QList<QByteArray> fields = signal.first().toByteArray().split(':');
        QCOMPARE(fields.size(), 2);
        const int sender = fields.at(0).toInt();
        QCOMPARE(fields.at(1).toInt(), next[sender]++);
    }
    QCOMPARE(next.size(), senders);

    m_messagesSent += messages;
    const QList<QStringList> delivered = loopbackRecords("deliveries");
    QCOMPARE(delivered.size(), std::min(m_messagesSent, MaxRecords));
    QCOMPARE(loopbackRecords("acknowledgements"), delivered);
}

void tst_LoopbackService::refusedRequestsGetTheirAnswer_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<int>("status");

    // The client writes the whole request before it reads: the service
    // must read what it refuses, or a reset loses the answer.
    QTest::newRow("length 4097") << QStringLiteral("length 4097") << 3 << 413;
    QTest::newRow("length 100 KB") << QStringLiteral("length 100 KB") << 10 << 413;
    QTest::newRow("length 1 MB") << QStringLiteral("length 1 MB") << 2 << 413;
    QTest::newRow("length beyond 2^63") << QStringLiteral("length beyond 2^63") << 1 << 413;
    QTest::newRow("expect 100-continue, 100 KB")
        << QStringLiteral("expect 100-continue, 100 KB") << 1 << 413;
    QTest::newRow("chunked 4097") << QStringLiteral("chunked 4097") << 3 << 413;
    QTest::newRow("chunked 100 KB") << QStringLiteral("chunked 100 KB") << 10 << 413;
    QTest::newRow("header field of 64 KB") << QStringLiteral("header field of 64 KB") << 3 << 431;
    QTest::newRow("request line of 16 KB") << QStringLiteral("request line of 16 KB") << 1 << 414;
    QTest::newRow("Content-Length and chunked") << QStringLiteral("both lengths") << 1 << 400;
    QTest::newRow("coding over chunked") << QStringLiteral("gzip coding") << 1 << 501;
    QTest::newRow("HTTP/2.0") << QStringLiteral("HTTP/2.0") << 1 << 505;
    // RFC 9112, sections 3.2, 6.1 and 7.1: what a lenient server would
    // frame otherwise than a strict one on the way.
    QTest::newRow("no Host") << QStringLiteral("no Host") << 1 << 400;
    QTest::newRow("two Host fields") << QStringLiteral("two Host fields") << 1 << 400;
    QTest::newRow("empty Transfer-Encoding") << QStringLiteral("empty Transfer-Encoding") << 1 << 400;
    QTest::newRow("chunk size with a space") << QStringLiteral("chunk size with a space") << 1 << 400;
    QTest::newRow("chunk size after a space") << QStringLiteral("chunk size after a space") << 1 << 400;
    QTest::newRow("chunk size with a control character")
        << QStringLiteral("chunk size with a control character") << 1 << 400;
    QTest::newRow("chunk extension with a control character")
        << QStringLiteral("chunk extension with a control character") << 1 << 400;
    // RFC 9112, section 6.3: a body whose length is in doubt, each with a
    // whole message request inside, which must never be taken for one.
    for (const char *request :
         {"empty Content-Length", "empty Content-Length and chunked",
          "Content-Length with an empty member", "conflicting Content-Length fields",
          "conflicting Content-Length list", "Content-Length with a sign",
          "chunked, then another coding", "Transfer-Encoding in HTTP/1.0"})
        QTest::newRow(request) << QString::fromLatin1(request) << 1 << 400;
    // A chunked body is taken as well, and arrives whole.
    QTest::newRow("chunked message") << QStringLiteral("chunked message") << 1 << 201;
    QTest::newRow("chunked message with extensions")
        << QStringLiteral("chunked message with extensions") << 1 << 201;
}

void tst_LoopbackService::refusedRequestsGetTheirAnswer()
{
    QFETCH(QString, request);
    QFETCH(int, repeat);
    QFETCH(int, status);
    QSignalSpy received(m_connector.get(), &Connector::messageReceived);

    const QJsonObject result = runClients(
        m_certificate, QStringList{QStringLiteral("refused")} + clientOptions()
                           + QStringList{QStringLiteral("--case=") + request,
                                         QStringLiteral("--repeat=%1").arg(repeat)});
    QJsonArray expected;
    QJsonArray oneAnswerEach;
    for (int i = 0; i < repeat; ++i) {
        expected.append(status);
        oneAnswerEach.append(1);
    }
    QVERIFY2(result.value(QLatin1String("answers")).toArray() == expected,
             qPrintable(expectedAndGot(QJsonValue(expected), result)));
    // No second request was read out of what followed the first.
    QVERIFY2(result.value(QLatin1String("finalAnswers")).toArray() == oneAnswerEach,
             qPrintable(expectedAndGot(QJsonValue(oneAnswerEach), result)));
    if (status == 201) {
        // Passed on before the 201 went out: it is on its way already.
        QTRY_VERIFY2_WITH_TIMEOUT(received.size() == 1,
                                  "answered 201, but the message did not arrive: the body was "
                                  "not passed on whole",
                                  10000);
        QCOMPARE(received.first().first().toByteArray(),
                 request == QLatin1String("chunked message") ? QByteArray("chunked")
                                                               : QByteArray("extensions"));
        ++m_messagesSent;
    }
}

void tst_LoopbackService::renegotiationIsRefused()
{
    QSignalSpy received(m_connector.get(), &Connector::messageReceived);
    const QJsonObject result
        = runClients(m_certificate, QStringList{QStringLiteral("renegotiate")} + clientOptions());
    const QByteArray described = QJsonDocument(result).toJson(QJsonDocument::Compact);
    qInfo("%s", described.constData());
    QVERIFY2(!result.contains(QLatin1String("error")), described.constData());
    QCOMPARE(result.value(QLatin1String("protocol")).toString(), QStringLiteral("TLSv1.2"));
    // Each renegotiation is a full handshake for the server: a client that
    // asks for one is not served.
    QVERIFY2(!result.value(QLatin1String("renegotiated")).toBool(), described.constData());
    QVERIFY2(result.value(QLatin1String("answer")).toInt() != 201, described.constData());
    QCOMPARE(received.size(), 0);
}

void tst_LoopbackService::storeFolderMustBeOwn_data()
{
    QTest::addColumn<QString>("what"); // what is at the configured path
    QTest::addColumn<bool>("taken");
    QTest::newRow("nothing: made with mode 0700") << QStringLiteral("nothing") << true;
    QTest::newRow("own folder, 0700") << QStringLiteral("0700") << true;
    QTest::newRow("own folder, 0755") << QStringLiteral("0755") << false;
    QTest::newRow("own folder, 0777") << QStringLiteral("0777") << false;
    QTest::newRow("link to an own 0700 folder") << QStringLiteral("link") << false;
    QTest::newRow("another user's 0700 folder") << QStringLiteral("foreign") << false;
    QTest::newRow("a file") << QStringLiteral("file") << false;
}

// -Dtidewire.loopback.store is taken only for this user's own folder with
// mode 0700: in another user's folder, or through a link planted there,
// events would be written where someone else decides, or read by them.
void tst_LoopbackService::storeFolderMustBeOwn()
{
    QFETCH(QString, what);
    QFETCH(bool, taken);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store"));
    const QString target = dir.filePath(QStringLiteral("target"));
    const auto mode = [](const QString &folder, int bits) {
        return ::chmod(QFile::encodeName(folder).constData(), mode_t(bits)) == 0;
    };
    if (what == QLatin1String("0700") || what == QLatin1String("0755") || what == QLatin1String("0777")
        || what == QLatin1String("foreign")) {
        QVERIFY(QDir().mkdir(path));
        QVERIFY(mode(path, what == QLatin1String("foreign") ? 0700 : what.toInt(nullptr, 8)));
        if (what == QLatin1String("foreign")) {
            if (::geteuid() != 0)
                QSKIP("Giving a folder to another user needs root");
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        }
    } else if (what == QLatin1String("link")) {
        QVERIFY(QDir().mkdir(target) && mode(target, 0700));
        QVERIFY(QFile::link(target, path));
    } else if (what == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    JNIEnv *env = m_jvm.env();
    QVERIFY(env->PushLocalFrame(16) == JNI_OK);
    const auto pop = qScopeGuard([env] { env->PopLocalFrame(nullptr); });
    const jclass receiver = env->FindClass("org/veltro/tidewire/LoopbackPushService");
    QVERIFY(receiver);
    const jmethodID ownFolder
        = env->GetStaticMethodID(receiver, "storeFolder", "(Ljava/lang/String;)Ljava/io/File;");
    QVERIFY(ownFolder);
    const jstring configured = env->NewString(reinterpret_cast<const jchar *>(path.utf16()),
                                              jsize(path.size()));
    const jobject folder = env->CallStaticObjectMethod(receiver, ownFolder, configured);
    const bool refused = env->ExceptionCheck();
    env->ExceptionClear();
    QCOMPARE(!refused && folder, taken);
    if (what == QLatin1String("nothing")) {
        QVERIFY(QFileInfo(path).isDir());
        QCOMPARE(int(QFileInfo(path).permissions() & 0x7777),
                 int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
                     | QFile::WriteUser | QFile::ExeUser));
    }
    if (what == QLatin1String("link")) // nothing changed behind the link
        QCOMPARE(QDir(target).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{});
}

// Without -Dtidewire.loopback.store, the store lives in a folder made for
// the run, which no other user can enter, and what the run made in the
// temporary folder is gone once it ends on SIGTERM.
void tst_LoopbackService::runFilesArePrivateAndGoAtExit()
{
    QTemporaryDir temporary;
    QTemporaryDir config;
    QVERIFY(temporary.isValid() && config.isValid());
    const QString infoFile = config.filePath(QStringLiteral("info"));
    QProcess demo;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    demo.setProcessEnvironment(environment);
    demo.start(QStringLiteral(TIDEWIRE_DEMO),
               {QStringLiteral("--jvm-option=-Djava.io.tmpdir=") + temporary.path(),
                QStringLiteral("--info-file"), infoFile});
    const auto stop = qScopeGuard([&demo] {
        if (demo.state() != QProcess::NotRunning) {
            demo.kill();
            demo.waitForFinished();
        }
    });
    QHash<QString, QString> info;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QFile file(infoFile);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            for (const QByteArray &line : file.readAll().split('\n')) {
                const qsizetype equals = line.indexOf('=');
                if (equals > 0)
                    info.insert(QString::fromUtf8(line.left(equals)),
                                QString::fromUtf8(line.mid(equals + 1)));
            }
            return info.contains(QStringLiteral("certificate"));
        }(),
        TimeoutMs);
    // A message stored and delivered: the store has made what it makes.
    const QJsonObject result = runClients(
        info.value(QStringLiteral("certificate")),
        {QStringLiteral("flow"), info.value(QStringLiteral("endpoint")),
         QStringLiteral("--key=") + info.value(QStringLiteral("public-key")),
         QStringLiteral("--auth=") + info.value(QStringLiteral("auth-secret")),
         QStringLiteral("--messages=1")});
    const QByteArray described = QJsonDocument(result).toJson(QJsonDocument::Compact);
    QVERIFY2(result.value(QLatin1String("statuses")).toObject()
                 == QJsonObject({{QStringLiteral("201"), 1}}),
             described.constData());

    // The certificate (0600) and one folder of the run (0700), nothing else.
    const QFileInfoList made = QDir(temporary.path())
                                   .entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries
                                                  | QDir::Hidden | QDir::System);
    QStringList described2;
    int folders = 0;
    for (const QFileInfo &entry : made) {
        struct stat status;
        QVERIFY(::lstat(QFile::encodeName(entry.filePath()).constData(), &status) == 0);
        described2.append(entry.fileName()
                          + QStringLiteral(" %1").arg(status.st_mode & 07777, 0, 8));
        if (S_ISDIR(status.st_mode)) {
            ++folders;
            QCOMPARE(int(status.st_mode & 07777), 0700);
        } else {
            QVERIFY2(S_ISREG(status.st_mode) && entry.suffix() == QLatin1String("pem"),
                     qPrintable(described2.join(QLatin1Char(' '))));
            QCOMPARE(int(status.st_mode & 077), 0);
        }
    }
    QVERIFY2(folders == 1, qPrintable(described2.join(QLatin1Char(' '))));

    demo.terminate();
    QVERIFY(demo.waitForFinished(TimeoutMs));
    QCOMPARE(demo.exitCode(), 0);
    QCOMPARE(QDir(temporary.path())
                 .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System),
             QStringList{});
}

// A registration with an application server's key takes only messages
// whose vapid authentication holds (RFC 8292, sections 2 and 4.2).
void tst_LoopbackService::vapidIsChecked()
{
    // A P-256 key pair of the application server, in base64url.
    QProcess node;
    node.start(QStringLiteral(TIDEWIRE_NODE),
               {QStringLiteral("-e"),
                QStringLiteral("const k = require('crypto').generateKeyPairSync('ec', {namedCurve: 'P-256'})"
                               ".privateKey.export({format: 'jwk'}); console.log(JSON.stringify({d: k.d, "
                               "pub: Buffer.concat([Buffer.from([4]), Buffer.from(k.x, 'base64url'), "
                               "Buffer.from(k.y, 'base64url')]).toString('base64url')}))")});
    QVERIFY(node.waitForFinished(TimeoutMs));
    const QJsonObject pair = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
    const QString publicKey = pair.value(QLatin1String("pub")).toString();
    QVERIFY2(!publicKey.isEmpty(), node.readAllStandardError().constData());

    Connector restricted(QStringLiteral("loopbackservice-vapid"));
    QSignalSpy received(&restricted, &Connector::messageReceived);
    restricted.setVapidPublicKey(publicKey);
    restricted.registerClient(QStringLiteral("restricted"));
    QTRY_COMPARE_WITH_TIMEOUT(restricted.state(), Connector::Registered, TimeoutMs);

    const QJsonObject result = runClients(
        m_certificate,
        {QStringLiteral("vapid"), restricted.endpoint(),
         QStringLiteral("--key=") + base64Url(restricted.contentEncryptionPublicKey()),
         QStringLiteral("--auth=") + base64Url(restricted.contentEncryptionAuthSecret()),
         QStringLiteral("--vapid-public=") + publicKey,
         QStringLiteral("--vapid-private=") + pair.value(QLatin1String("d")).toString()});
    const QByteArray described = QJsonDocument(result).toJson(QJsonDocument::Compact);
    qInfo("%s", described.constData());
    const QJsonObject expected{
        {QStringLiteral("no Authorization"), 401},   {QStringLiteral("another scheme"), 401},
        {QStringLiteral("expired"), 403},            {QStringLiteral("valid for 25 hours"), 403},
        {QStringLiteral("no expiry"), 403},          {QStringLiteral("another audience"), 403},
        {QStringLiteral("another key in k"), 403},   {QStringLiteral("signed by another key"), 403},
        {QStringLiteral("alg none"), 403},           {QStringLiteral("signed"), 201}};
    QVERIFY2(result.value(QLatin1String("answers")).toObject() == expected,
             qPrintable(expectedAndGot(QJsonValue(expected), result)));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, TimeoutMs);
    QCOMPARE(received.first().first().toByteArray(), QByteArray("vapid: signed"));
    ++m_messagesSent;
    restricted.unregisterClient();
    QTRY_COMPARE_WITH_TIMEOUT(restricted.state(), Connector::Unregistered, TimeoutMs);
}

void tst_LoopbackService::stalledClientsAreClosed()
{
    constexpr int TimeoutSeconds = 2;
    registerWithTimeout("2");
    if (QTest::currentTestFailed())
        return;
    QSignalSpy received(m_connector.get(), &Connector::messageReceived);
    const QJsonObject result = runClients(
        m_certificate, QStringList{QStringLiteral("timeouts")} + clientOptions()
                           + QStringList{QStringLiteral("--wait=60"),
                                         QStringLiteral("--timeout=%1").arg(TimeoutSeconds)});
    const QByteArray described = QJsonDocument(result).toJson(QJsonDocument::Compact);
    qInfo("%s", described.constData());
    QVERIFY2(!result.contains(QLatin1String("error")), described.constData());
    const QStringList kinds = {
        QStringLiteral("tcp-silent"),      QStringLiteral("tls-silent"),
        QStringLiteral("partial-record"),  QStringLiteral("record-trickle"),
        QStringLiteral("head-unfinished"), QStringLiteral("head-trickle"),
        QStringLiteral("body-unfinished"), QStringLiteral("body-trickle"),
        QStringLiteral("keep-alive-silent"), QStringLiteral("late-request")};
    QCOMPARE(result.keys().size(), kinds.size());
    for (const QString &kind : kinds) {
        const QJsonObject connection = result.value(kind).toObject();
        QVERIFY2(!connection.value(QLatin1String("closedAfterMs")).isNull(), qPrintable(kind));
        // Closed without an answer (TLS alerts aside): no request was complete.
        QVERIFY2(!connection.value(QLatin1String("received"))
                      .toString()
                      .contains(QLatin1String("HTTP/")),
                 qPrintable(kind));
    }
    // The deadline set when the connection came does not move when its
    // request begins at 3/4 of it: closed near the deadline, not near twice
    // it. (The bound lies halfway between the two.)
    const int lateClosedMs = result.value(QLatin1String("late-request"))
                                 .toObject()
                                 .value(QLatin1String("closedAfterMs"))
                                 .toInt();
    QVERIFY2(lateClosedMs < TimeoutSeconds * 1500,
             qPrintable(QStringLiteral("a request begun at 3/4 of the deadline was closed after "
                                       "%1 ms, with a deadline of %2 ms: its deadline restarted")
                            .arg(lateClosedMs)
                            .arg(TimeoutSeconds * 1000)));
    QCOMPARE(result.value(QLatin1String("keep-alive-silent"))
                 .toObject()
                 .value(QLatin1String("answer"))
                 .toString(),
             QStringLiteral("HTTP/1.1 201 Created"));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, TimeoutMs);
}

void tst_LoopbackService::messageWhileStoppingGets503()
{
    const qsizetype delivered = loopbackRecords("deliveries").size();
    QProcess node;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NODE_EXTRA_CA_CERTS"), m_certificate);
    node.setProcessEnvironment(environment);
    node.start(QStringLiteral(TIDEWIRE_NODE),
               QStringList{QStringLiteral(TIDEWIRE_CLIENTS_SCRIPT),
                           QStringLiteral(TIDEWIRE_NPM_MODULES_DIR), QStringLiteral("stopping")}
                   + clientOptions());
    QDeadlineTimer deadline(TimeoutMs);
    while (!node.canReadLine() && node.waitForReadyRead(int(deadline.remainingTime()))) { }
    QCOMPARE(node.readLine(), QByteArray("ready\n"));

    // Half of the message is in. stop() waits for it on a thread of its
    // own; once the service no longer runs, the client sends the rest.
    JavaVM *vm = nullptr;
    QCOMPARE(m_jvm.env()->GetJavaVM(&vm), JNI_OK);
    std::thread stopper([vm] {
        JNIEnv *env = nullptr;
        if (vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) != JNI_OK)
            return;
        const jclass service = env->FindClass(LoopbackService);
        const jmethodID stop = service ? env->GetStaticMethodID(service, "stop", "()V") : nullptr;
        if (stop)
            env->CallStaticVoidMethod(service, stop);
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            env->ExceptionClear();
        }
        env->DeleteLocalRef(service);
        vm->DetachCurrentThread();
    });
    const auto joinStopper = qScopeGuard([&stopper] { stopper.join(); });
    QTRY_COMPARE_WITH_TIMEOUT(servicePort(), 0, TimeoutMs);
    // End of input: the signal to go on. (A write would make Qt ignore
    // SIGPIPE, which -Xcheck:jni reports as a changed handler.)
    node.closeWriteChannel();

    const QJsonObject result = runClients(m_certificate, {}, &node);
    QVERIFY2(result.value(QLatin1String("status")).toInt() == 503,
             qPrintable(QStringLiteral("expected status 503 while every connection is taken; ")
                        + expectedAndGot(QJsonValue(), result)));
    QCOMPARE(loopbackRecords("deliveries").size(), delivered);
}

int tst_LoopbackService::servicePort()
{
    JNIEnv *env = m_jvm.env();
    const jclass service = env->FindClass(LoopbackService);
    const jmethodID port = service ? env->GetStaticMethodID(service, "port", "()I") : nullptr;
    const int value = port ? env->CallStaticIntMethod(service, port) : -1;
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    env->DeleteLocalRef(service);
    return value;
}

QList<QStringList> tst_LoopbackService::loopbackRecords(const char *method)
{
    return LoopbackRecords::read(m_jvm.env(), method);
}

QTEST_GUILESS_MAIN(tst_LoopbackService)
#include "tst_loopbackservice.moc"
