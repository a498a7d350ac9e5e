// SPDX-License-Identifier: LGPL-2.1-or-later
// LoopbackDistributor in a program of its own: a missing jar is named, the
// jar beside the build tree's library is found by itself, a connector
// registers through the service it starts, and stop() ends the service and
// the Java VM.

#include <Tidewire/Connector>
#include <Tidewire/LoopbackDistributor>

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

using Tidewire::Connector;
using Tidewire::LoopbackDistributor;

class tst_LoopbackDistributor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Before any Java VM: a process has one in its life.
    void missingJar();
    void startRegisterStop();
};

void tst_LoopbackDistributor::missingJar()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString jar = dir.filePath(QStringLiteral("missing.jar"));
    LoopbackDistributor loopback;
    loopback.setJarPath(jar);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("jar is not at")));
    QVERIFY(!loopback.start());
    QVERIFY(!loopback.isRunning());
    QVERIFY2(loopback.errorString().contains(jar), qPrintable(loopback.errorString()));
    QVERIFY2(loopback.errorString().contains(QLatin1String("TIDEWIRE_LOOPBACK_JAR")),
             qPrintable(loopback.errorString()));
}

void tst_LoopbackDistributor::startRegisterStop()
{
    qunsetenv("TIDEWIRE_LOOPBACK_JAR");
    LoopbackDistributor loopback;
    QVERIFY2(loopback.start(), qPrintable(loopback.errorString()));
    QVERIFY(loopback.isRunning());
    const QString certificate = loopback.certificatePath();
    QVERIFY2(QFile::exists(certificate), qPrintable(certificate));
    QVERIFY(loopback.port() > 0);

    {
        Connector connector(QStringLiteral("loopback-distributor-test"));
        connector.removeState();
        QSignalSpy endpoint(&connector, &Connector::endpointChanged);
        connector.registerClient();
        QVERIFY(endpoint.wait(120 * 1000));
        QCOMPARE(connector.state(), Connector::Registered);
        QVERIFY2(connector.endpoint().startsWith(
                     QStringLiteral("https://127.0.0.1:%1/push/").arg(loopback.port())),
                 qPrintable(connector.endpoint()));
        connector.removeState();
    } // deleted before the VM ends, as the documentation asks

    loopback.stop();
    QVERIFY(!loopback.isRunning());
    QVERIFY2(!QFile::exists(certificate), qPrintable(certificate)); // a temporary one
    QCOMPARE(loopback.port(), 0);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot start again")));
    QVERIFY(!loopback.start());
}

QTEST_GUILESS_MAIN(tst_LoopbackDistributor)
#include "tst_loopbackdistributor.moc"
