// SPDX-License-Identifier: LGPL-2.1-or-later
// Faults at the library's boundaries, in real processes: the JVM without
// the Java classes the library needs, and a process killed (SIGKILL) while
// it writes the client state file, over and over. After a restart the file
// holds either the old or the new registration, never a damaged one.

#include "../common/jvmfixture.h"
#include "../common/logrecorder.h"
#include "../common/testjvm.h"

#include <Tidewire/Connector>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <csignal>
#include <cstdio>

using Tidewire::Connector;

namespace {

const QString Service = QStringLiteral("faults");
const QString EndpointPrefix = QStringLiteral("https://push.example/faults/");

QString statePath(const QString &config)
{
    return QDir(config).filePath(QStringLiteral("tidewire-") + Service);
}

// Child: registers (or renews the stored registration), prints its public
// key, then takes one new endpoint after another, each written to the
// state file, until it is killed.
int runWriter()
{
    QString error;
    if (!JvmFixture::start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    Connector connector(Service);
    const QByteArray key = connector.contentEncryptionPublicKey();
    if (connector.state() != Connector::Registering)
        connector.registerClient(QStringLiteral("faults"));
    QString token;
    for (const QStringList &call : JvmFixture::takeCalls()) {
        if (call.value(0) == QLatin1String("register"))
            token = call.value(1);
    }
    if (token.isEmpty()) {
        std::fprintf(stderr, "no register call\n");
        return 2;
    }
    std::printf("ready %s\n", key.toHex().constData());
    std::fflush(stdout);
    for (quint64 i = 0;; ++i)
        JvmFixture::newEndpoint(token, EndpointPrefix + QString::number(i));
}

} // namespace

class tst_Faults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedWhileWritingTheStateFile();
    void javaClassesMissing();
};

void tst_Faults::killedWhileWritingTheStateFile()
{
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    // A killed writer cannot remove its temporary files: they go with ours.
    environment.insert(QStringLiteral("TMPDIR"), config.path());

    constexpr int Cycles = 40;
    QByteArray firstKey;
    QRandomGenerator random(20261216); // the cycles' timing is varied, and repeatable
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        QProcess writer;
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QCoreApplication::applicationFilePath(), {QStringLiteral("writer")});
        QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));
        while (!writer.canReadLine() && writer.state() == QProcess::Running)
            writer.waitForReadyRead(30000);
        const QByteArray ready = writer.readLine().trimmed();
        QVERIFY2(ready.startsWith("ready "), ready.constData());
        const QByteArray key = QByteArray::fromHex(ready.mid(6));
        if (firstKey.isEmpty())
            firstKey = key;
        // Every start reads the keys that the killed processes left.
        QCOMPARE(key, firstKey);

        QTest::qSleep(int(random.bounded(5, 150)));
        ::kill(pid_t(writer.processId()), SIGKILL);
        QVERIFY(writer.waitForFinished(30000));

        QSettings settings(statePath(config.path()), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Client"));
        QCOMPARE(settings.status(), QSettings::NoError);
        QVERIFY(!settings.value(QStringLiteral("Token")).toString().isEmpty());
        const QString endpoint = settings.value(QStringLiteral("Endpoint")).toString();
        QVERIFY2(endpoint.isEmpty() || endpoint.startsWith(EndpointPrefix), qPrintable(endpoint));
        QCOMPARE(settings.value(QStringLiteral("ContentEncryptionPublicKey")).toByteArray(), firstKey);
        QCOMPARE(settings.value(QStringLiteral("ContentEncryptionPrivateKey")).toByteArray().isEmpty(),
                 false);
        QCOMPARE(settings.value(QStringLiteral("contentEncryptionAuthSecret")).toByteArray().size(), 16);
    }
}

// A JVM whose class path lacks the library's Java classes: the load hook
// says what to add, leaves no exception pending and lets the load go on
// (Qt's loader would end the application); connectors then find no
// distributor, and nothing crashes. Their state file has been replaced by a
// folder, too.
void tst_Faults::javaClassesMissing()
{
    QTemporaryDir config;
    QVERIFY(config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    LogRecorder log;
    EmbeddedJvm jvm;
    QString error;
    QVERIFY2(TestJvm::start(jvm, {config.path()}, &error), qPrintable(error));
    QVERIFY(!jvm.env()->ExceptionCheck());
    const QStringList loadWarnings = LogRecorder::takeWarnings();
    QCOMPARE(loadWarnings.size(), 1);
    QVERIFY2(loadWarnings.at(0).startsWith(LogRecorder::client(
                 QStringLiteral("The Java class org/veltro/tidewire/Library is missing"))),
             qPrintable(loadWarnings.at(0)));

    QVERIFY(QDir().mkpath(statePath(config.path())));
    Connector connector(Service);
    QCOMPARE(connector.state(), Connector::NoDistributor);
    const QString path = statePath(config.path());
    const QString notAFile = LogRecorder::client(
        QStringLiteral("The client state file \"%1\" is not a regular file: not writing the keys to it").arg(path));
    QCOMPARE(LogRecorder::takeWarnings(),
             (QStringList{notAFile, LogRecorder::client(QStringLiteral("No UnifiedPush distributor found."))}));
    QVERIFY(!jvm.env()->ExceptionCheck());
    connector.registerClient(QStringLiteral("d"));
    QCOMPARE(connector.contentEncryptionPublicKey().size(), 65); // kept in memory
    QCOMPARE(LogRecorder::takeWarnings(), QStringList{notAFile});
    QVERIFY(TestJvm::destroy(jvm, &error));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "writer") == 0)
        return runWriter();
    tst_Faults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_faults.moc"
