// SPDX-License-Identifier: LGPL-2.1-or-later
// The examples as a new user meets them: the build installed into a fresh
// prefix, each example configured and built out of the tree against that
// prefix alone, its QML checked by qmllint with only the installed import
// path, and each run against the loopback distributor until an encrypted
// push from npm's web-push reaches it.

#include "../integration/pushsender.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

namespace {

constexpr int BuildTimeoutMs = 600 * 1000;

QString workDir()
{
    return QStringLiteral(TIDEWIRE_EXAMPLES_WORK_DIR);
}

QString prefix()
{
    return workDir() + QStringLiteral("/prefix");
}

} // namespace

class tst_Examples : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pushReachesExample_data();
    void pushReachesExample();
    void cleanup();

private:
    // Runs a command to its end; false with its output in m_output.
    bool run(const QStringList &command);
    // The rest of the next line of the example that holds key; null when
    // none came in time.
    QString next(const QString &key);
    QByteArray output() const { return m_output.join(QLatin1Char('\n')).toLocal8Bit(); }

    QProcess m_example;
    QStringList m_output;
};

bool tst_Examples::run(const QStringList &command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    const bool finished = process.waitForFinished(BuildTimeoutMs);
    m_output = QStringList{command.join(QLatin1Char(' '))}
        + QString::fromLocal8Bit(process.readAll()).split(QLatin1Char('\n'));
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString tst_Examples::next(const QString &key)
{
    const QDeadlineTimer deadline(PushSender::TimeoutMs);
    for (;;) {
        while (m_example.canReadLine()) {
            const QString line = QString::fromUtf8(m_example.readLine()).trimmed();
            m_output.append(line);
            const qsizetype at = line.indexOf(key);
            if (at >= 0)
                return line.mid(at + key.size());
        }
        if (m_example.state() == QProcess::NotRunning || deadline.hasExpired()
            || !m_example.waitForReadyRead(int(deadline.remainingTime())))
            return {};
    }
}

void tst_Examples::initTestCase()
{
    QDir(workDir()).removeRecursively();
    QVERIFY2(run({QStringLiteral(TIDEWIRE_CMAKE), QStringLiteral("--install"),
                  QStringLiteral(TIDEWIRE_BUILD_DIR), QStringLiteral("--prefix"), prefix()}),
             output().constData());
}

void tst_Examples::pushReachesExample_data()
{
    QTest::addColumn<QString>("example");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("lintTarget"); // empty: no QML

    QTest::newRow("cpp") << QStringLiteral("cpp") << QStringLiteral("pushexample") << QString();
    if (TIDEWIRE_QML_EXAMPLE) {
        QTest::newRow("qml") << QStringLiteral("qml") << QStringLiteral("pushexample-qml")
                             << QStringLiteral("pushexample-qml_qmllint");
    }
}

void tst_Examples::pushReachesExample()
{
    QFETCH(QString, example);
    QFETCH(QString, program);
    QFETCH(QString, lintTarget);
    const QString cmake = QStringLiteral(TIDEWIRE_CMAKE);
    const QString build = workDir() + QLatin1Char('/') + example;

    // Configured with the prefix alone: no JAVA_HOME, no QML import path,
    // nothing of the build tree.
    QVERIFY2(run({cmake, QStringLiteral("-S"),
                  QStringLiteral(TIDEWIRE_EXAMPLES_DIR "/") + example, QStringLiteral("-B"), build,
                  QStringLiteral("-DCMAKE_PREFIX_PATH=") + prefix(),
                  QStringLiteral("-DCMAKE_BUILD_TYPE=Release"),
                  QStringLiteral("-DCMAKE_CXX_FLAGS=" TIDEWIRE_EXAMPLES_CXX_FLAGS)}),
             output().constData());
    QVERIFY2(run({cmake, QStringLiteral("--build"), build}), output().constData());
    if (!lintTarget.isEmpty()) {
        // qmllint exits with an error on any warning, "Connector was not
        // found" included.
        QVERIFY2(run({cmake, QStringLiteral("--build"), build, QStringLiteral("--target"),
                      lintTarget}),
                 output().constData());
        QVERIFY2(!m_output.join(QLatin1Char('\n')).contains(QLatin1String("Warning")),
                 output().constData());
    }

    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const char *name : {"JAVA_HOME", "TIDEWIRE_LOOPBACK_JAR", "QML_IMPORT_PATH",
                             "QML2_IMPORT_PATH", "LD_LIBRARY_PATH"})
        environment.remove(QString::fromLatin1(name));
    m_example.setProcessEnvironment(environment);
    m_example.setProcessChannelMode(QProcess::MergedChannels);
    m_output.clear();
    m_example.start(build + QLatin1Char('/') + program,
                    {QStringLiteral("--count"), QStringLiteral("1")});

    const QString certificate = next(QStringLiteral("certificate: "));
    QVERIFY2(!certificate.isEmpty(), output().constData());
    const QJsonObject subscription
        = QJsonDocument::fromJson(next(QStringLiteral("subscription: ")).toUtf8()).object();
    const QString endpoint = subscription.value(QLatin1String("endpoint")).toString();
    const QJsonObject keys = subscription.value(QLatin1String("keys")).toObject();
    QVERIFY2(endpoint.startsWith(QLatin1String("https://127.0.0.1:")), output().constData());

    const QByteArray payload("Hello from an application server to the " + example.toUtf8()
                             + " example");
    const PushSender::Result sent = PushSender(certificate).sendNotification(
        endpoint, keys.value(QLatin1String("p256dh")).toString(),
        keys.value(QLatin1String("auth")).toString(), payload);
    QVERIFY2(sent.sent, qPrintable(sent.output));
    QCOMPARE(next(QStringLiteral("message: ")), QString::fromUtf8(payload));

    if (lintTarget.isEmpty()) {
        // --count 1: the C++ example ends by itself, the Java VM with it.
        QVERIFY2(m_example.waitForFinished(PushSender::TimeoutMs), output().constData());
        QVERIFY2(m_example.exitStatus() == QProcess::NormalExit && m_example.exitCode() == 0,
                 output().constData());
    }
}

void tst_Examples::cleanup()
{
    if (m_example.state() != QProcess::NotRunning) {
        m_example.kill();
        m_example.waitForFinished();
    }
}

QTEST_GUILESS_MAIN(tst_Examples)
#include "tst_examples.moc"
