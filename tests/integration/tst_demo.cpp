// SPDX-License-Identifier: LGPL-2.1-or-later
// tidewire-demo as the README runs it: a process of its own, npm's
// web-push as the application server, and a second run that renews the
// registration stored by the first.

#include "pushsender.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtTest/QTest>

namespace {

// Starts the demo executable as a child process and judges it from outside, by its stdout, its
// stderr, its exit code and the files it leaves. DemoRun owns one such process and consumes its
// stdout strictly forwards, so a test must ask for keys in the order the demo prints them. The
// values gathered by nextSubscription give PushSender what it needs to send to that process. The
// test functions share one configuration directory and run in declaration order: the second
// compares its token and public key with those the first left in members.
const QString Service = QStringLiteral("demo-test");

// URL alphabet without padding: the bytes FB FF give "-_8", where plain Base64 gives "+/8=".
QString base64Url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A run of tidewire-demo, read line by line.
class DemoRun
{
public:
    // Returns without waiting for the program to start. A failed start shows later, as a null
    // string from next().
    DemoRun(const QStringList &arguments, const QString &configDir, const QString &jvmErrorDir)
    {
        // setProcessEnvironment replaces the whole environment, so the copy keeps PATH and the
        // rest for the child.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir);
        m_process.setProcessEnvironment(environment);
        // -Xcheck:jni makes the JVM check the arguments of JNI calls. The JVM replaces %p with its
        // process id, so that runs sharing the directory do not overwrite each other's crash log.
        // The caller's arguments come last.
        m_process.start(
            QStringLiteral(TIDEWIRE_DEMO),
            QStringList{QStringLiteral("--jvm-option=-Xcheck:jni"),
                        QStringLiteral("--jvm-option=-XX:ErrorFile=")
                            + QDir(jvmErrorDir).filePath(QStringLiteral("hs_err_%p.log"))}
                + arguments);
    }

    ~DemoRun()
    {
        // After a failure: SIGTERM first, so that the demo still cleans up.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(PushSender::TimeoutMs)) {
                // Without this, a demo that ignores SIGTERM would still be running when QProcess
                // is destroyed. The second wait collects the killed process.
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    // The value of the next stdout line "key: value" for this key; lines in
    // between are passed over. Null when none came in time.
    QString next(const QString &key, int timeoutMs = PushSender::TimeoutMs)
    {
        // The colon and space belong to the match: the key "message" must not accept a line
        // "message-base64url: ...".
        const QString prefix = key + QLatin1String(": ");
        // One deadline for the whole call: lines for other keys do not extend it.
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // Buffered lines are used up before the process state is looked at, because a program
            // that has ended may have left output unread. A partial line stays in the buffer until
            // its newline arrives.
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).chopped(1);
                // Passed-over lines are gone for later calls of next(); they survive here for
                // describe().
                m_stdout.append(line);
                if (line.startsWith(prefix))
                    return line.mid(prefix.size());
            }
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired()
                || !m_process.waitForReadyRead(int(deadline.remainingTime())))
                return {};
        }
    }

    // The exit code, or -1 if the program did not end by itself in time.
    int exitCode()
    {
        // A crash or a deadly signal also gives -1, as QProcess has no meaningful exit code then.
        if (!m_process.waitForFinished(PushSender::TimeoutMs)
            || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }

    // SIGTERM, as an interrupted user sends it; the exit code as above.
    int terminate()
    {
        // A demo that SIGTERM simply killed would count as crashed and yield -1, so a result of 0
        // shows that it handled the signal.
        m_process.terminate();
        return exitCode();
    }

    QString errorOutput()
    {
        // Each read returns only what is new. Appending it to m_stderr lets every call return the
        // full text so far.
        return m_stderr += QString::fromUtf8(m_process.readAllStandardError());
    }
    QString describe()
    {
        // Holds only the stdout lines that next() has already read, not those still in the buffer.
        return m_stdout.join(QLatin1Char('\n')) + QLatin1Char('\n') + errorOutput();
    }

private:
    QProcess m_process;
    QStringList m_stdout;
    QString m_stderr;
};

// Once the push service has taken a message (its 201 is out), the demo
// prints it within moments: a longer wait means that the library lost it,
// and the test says so at once instead of sitting out the general timeout.
QString nextMessage(DemoRun &run, const QString &key)
{
    const QString value = run.next(key, 10 * 1000);
    // Null means that no line came; a message with empty text would be empty but not null.
    if (value.isNull())
        qWarning("The push service took the message, but the demo did not print it: the "
                 "library lost it on the way to the connector.\n%s", qPrintable(run.describe()));
    return value;
}

// The keys are kept as the Base64 text the demo prints, and certificate is the path of a file, not
// its content.
struct Subscription
{
    QString endpoint;
    QString publicKey;
    QString authSecret;
    QString certificate;
};

// What the demo prints once registered; it has written the info file then.
Subscription nextSubscription(DemoRun &run)
{
    Subscription s;
    // The order of these reads must follow the demo's output. If a key is missing, the search for
    // it swallows the lines after it and certificate stays empty, so callers test that field
    // alone.
    s.endpoint = run.next(QStringLiteral("endpoint"));
    s.publicKey = run.next(QStringLiteral("public-key"));
    s.authSecret = run.next(QStringLiteral("auth-secret"));
    s.certificate = run.next(QStringLiteral("certificate"));
    return s;
}

QString infoFileText(const Subscription &s)
{
    // One arg() call with all the values replaces the markers in a single pass. Chained calls
    // would also replace a "%2" that came in with a value, such as a percent-encoded slash.
    return QStringLiteral("endpoint=%1\npublic-key=%2\nauth-secret=%3\ncertificate=%4\n")
        .arg(s.endpoint, s.publicKey, s.authSecret, s.certificate);
}

} // namespace

class tst_Demo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void firstRunRegistersAndPrintsMessages();
    void secondRunRenewsAndUnregisters();
    void vapidIsChecked();
    void busyPortFailsFast();

private:
    QString storedToken() const;
    // Covers the runs under Service only; the other service names used below have their own state.
    QString stateFile() const { return m_config.path() + QStringLiteral("/tidewire-") + Service; }

    // Outlives the single runs, which is how the second finds the registration of the first.
    QTemporaryDir m_config;
    QTemporaryDir m_work;
    // Set only when the first run passed every check before it, since a failed check returns from
    // the function.
    QString m_firstToken;
    QString m_publicKey;
};

void tst_Demo::initTestCase()
{
    QVERIFY(m_config.isValid());
    QVERIFY(m_work.isValid());
}

void tst_Demo::firstRunRegistersAndPrintsMessages()
{
    const QString infoFile = m_work.filePath(QStringLiteral("first.info"));
    // The count of 3 matches the two readable messages and the tampered one; the demo exits after
    // the last.
    DemoRun run({QStringLiteral("--service"), Service, QStringLiteral("--count"),
                 QStringLiteral("3"), QStringLiteral("--info-file"), infoFile},
                m_config.path(), m_work.path());
    QCOMPARE(run.next(QStringLiteral("registration")), QStringLiteral("new registration"));
    const Subscription s = nextSubscription(run);
    QVERIFY2(!s.certificate.isEmpty(), qPrintable(run.describe()));
    QFile info(infoFile);
    QVERIFY(info.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(info.readAll()), infoFileText(s));
    // The file contains the auth secret, so neither group nor others may read it.
    QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    const PushSender sender(s.certificate);
    // The second payload has characters outside ASCII and one outside the BMP, to test UTF-8
    // through the encryption and the pipe. A payload with a newline would not fit next(), which
    // reads single lines.
    for (const QByteArray &payload :
         {QByteArray("Hello from web-push"), QStringLiteral("Grüße \U0001F30A").toUtf8()}) {
        const PushSender::Result sent
            = sender.sendNotification(s.endpoint, s.publicKey, s.authSecret, payload);
        QVERIFY2(sent.sent, qPrintable(sent.output));
        QCOMPARE(nextMessage(run, QStringLiteral("message")), QString::fromUtf8(payload));
    }
    // A body that does not decrypt is printed byte for byte.
    const QJsonObject tampered = sender.request(
        s.endpoint,
        {QStringLiteral("--key=") + s.publicKey, QStringLiteral("--auth=") + s.authSecret,
         QStringLiteral("--payload=") + base64Url("changed on the way"),
         QStringLiteral("--tamper")});
    QCOMPARE(tampered.value(QLatin1String("status")).toInt(), 201);
    // Both sides are Base64url text of the body as sent, so they compare without decoding.
    QCOMPARE(nextMessage(run, QStringLiteral("message-base64url")),
             tampered.value(QLatin1String("body")).toString());

    // Ends by itself after --count messages, through DestroyJavaVM.
    QCOMPARE(run.exitCode(), 0);
    const QString log = run.errorOutput();
    // The message that could not be decrypted must be acknowledged too.
    QCOMPARE(log.count(QLatin1String(" acknowledged\n")), 3);
    QVERIFY2(!log.contains(QLatin1String("WARNING"))
                 && !log.contains(QLatin1String("unknown message")),
             qPrintable(log));
    QVERIFY2(!QFile::exists(s.certificate), "the temporary certificate outlives the demo");
    // This run had no --unregister, so the token is still in the state file after the exit.
    m_firstToken = storedToken();
    m_publicKey = s.publicKey;
    QVERIFY(!m_firstToken.isEmpty());
}

void tst_Demo::secondRunRenewsAndUnregisters()
{
    // Stops here if the first run failed, as there is then nothing to renew.
    QVERIFY(!m_firstToken.isEmpty());
    DemoRun run({QStringLiteral("--service"), Service, QStringLiteral("--count"),
                 QStringLiteral("1"), QStringLiteral("--unregister")},
                m_config.path(), m_work.path());
    QCOMPARE(run.next(QStringLiteral("registration")),
             QStringLiteral("renewing stored registration"));
    const Subscription s = nextSubscription(run);
    QVERIFY2(!s.certificate.isEmpty(), qPrintable(run.describe()));
    QCOMPARE(storedToken(), m_firstToken);
    QCOMPARE(s.publicKey, m_publicKey);

    const QByteArray payload("to the renewed endpoint");
    // Needs a new sender: the first run's certificate file is gone, and this process printed its
    // own.
    const PushSender::Result sent
        = PushSender(s.certificate)
              .sendNotification(s.endpoint, s.publicKey, s.authSecret, payload);
    QVERIFY2(sent.sent, qPrintable(sent.output));
    QCOMPARE(nextMessage(run, QStringLiteral("message")), QString::fromUtf8(payload));
    QCOMPARE(run.next(QStringLiteral("registration")), QStringLiteral("unregistered"));
    QCOMPARE(run.exitCode(), 0);
    QVERIFY2(!QFile::exists(stateFile()), "the state file outlives the unregistration");
}

// Registered with an application server's VAPID key, the push service takes
// only what that server signed, as real ones do (RFC 8292, section 4.2).
void tst_Demo::vapidIsChecked()
{
    // The braces matter: with QString() this line would declare a function. Generating keys needs
    // no certificate.
    const PushSender keys(QString{});
    const QJsonObject server = keys.generateVapidKeys();
    const QJsonObject stranger = keys.generateVapidKeys();
    QVERIFY2(server.contains(QLatin1String("publicKey")), qPrintable(server.value(QLatin1String("error")).toString()));
    const QString publicKey = server.value(QLatin1String("publicKey")).toString();
    // Refused messages must not use up the count of 1, or the demo would end before the signed
    // one.
    DemoRun run({QStringLiteral("--service"), QStringLiteral("vapid"), QStringLiteral("--count"),
                 QStringLiteral("1"), QStringLiteral("--vapid-public-key"), publicKey},
                m_config.path(), m_work.path());
    const Subscription s = nextSubscription(run);
    QVERIFY2(!s.certificate.isEmpty(), qPrintable(run.describe()));
    const PushSender sender(s.certificate);
    const auto signedBy = [](const QJsonObject &pair) {
        return QStringList{QStringLiteral("--vapid-subject=mailto:test@example.org"),
                           QStringLiteral("--vapid-pubkey=") + pair.value(QLatin1String("publicKey")).toString(),
                           QStringLiteral("--vapid-pvtkey=") + pair.value(QLatin1String("privateKey")).toString()};
    };

    // Unsigned: 401; signed by another server: 403. Neither arrives.
    const PushSender::Result unsigned_ = sender.sendNotification(s.endpoint, s.publicKey, s.authSecret, "unsigned");
    QVERIFY2(!unsigned_.sent && unsigned_.output.contains(QLatin1String("401")), qPrintable(unsigned_.output));
    // This request is consistent in itself, signed with the key it names, but that is not the
    // registered key.
    const PushSender::Result forged
        = sender.sendNotification(s.endpoint, s.publicKey, s.authSecret, "forged", signedBy(stranger));
    QVERIFY2(!forged.sent && forged.output.contains(QLatin1String("403")), qPrintable(forged.output));
    // The stranger's token with the server's key in k: the signature fails.
    const QStringList mixed{QStringLiteral("--vapid-subject=mailto:test@example.org"),
                            QStringLiteral("--vapid-pubkey=") + publicKey,
                            QStringLiteral("--vapid-pvtkey=")
                                + stranger.value(QLatin1String("privateKey")).toString()};
    const PushSender::Result wrongSignature
        = sender.sendNotification(s.endpoint, s.publicKey, s.authSecret, "wrong signature", mixed);
    QVERIFY2(!wrongSignature.sent && wrongSignature.output.contains(QLatin1String("403")),
             qPrintable(wrongSignature.output));

    const PushSender::Result sent
        = sender.sendNotification(s.endpoint, s.publicKey, s.authSecret, "signed", signedBy(server));
    QVERIFY2(sent.sent, qPrintable(sent.output));
    // next() returns the first message printed, so this also shows that none of the three refused
    // ones got through.
    QCOMPARE(nextMessage(run, QStringLiteral("message")), QStringLiteral("signed"));
    QCOMPARE(run.exitCode(), 0);
    const QString log = run.errorOutput();
    QCOMPARE(log.count(QLatin1String("message refused with 401")), 1);
    // One for the stranger's own pair, one for the mixed pair.
    QCOMPARE(log.count(QLatin1String("message refused with 403")), 2);
}

void tst_Demo::busyPortFailsFast()
{
    DemoRun holder({QStringLiteral("--service"), QStringLiteral("holder")}, m_config.path(),
                   m_work.path());
    // Once these lines are printed the holder has its endpoint, so the port is taken before the
    // second demo starts.
    const Subscription s = nextSubscription(holder);
    // QUrl gives -1 if the endpoint names no port.
    const int port = QUrl(s.endpoint).port();
    QVERIFY2(port > 0, qPrintable(holder.describe()));

    DemoRun second({QStringLiteral("--service"), QStringLiteral("second"), QStringLiteral("--port"),
                    QString::number(port)},
                   m_config.path(), m_work.path());
    // Exactly 1, the demo's own failure exit; a hang or a crash would give -1.
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(second.errorOutput().contains(QLatin1String("no distributor")),
             qPrintable(second.describe()));
    QCOMPARE(holder.terminate(), 0);
}

QString tst_Demo::storedToken() const
{
    // The key is Token in the section [Client]. A missing file or entry gives an empty string,
    // which is why callers check for that.
    return QSettings(stateFile(), QSettings::IniFormat)
        .value(QStringLiteral("Client/Token"))
        .toString();
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(tst_Demo)
#include "tst_demo.moc"
