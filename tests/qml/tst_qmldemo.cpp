// SPDX-License-Identifier: LGPL-2.1-or-later
// tidewire-qml-demo, whose push channel is all QML, on the offscreen
// platform: it shows what the application server needs, and a message sent
// with npm's web-push reaches its QML handler.

#include "../integration/pushsender.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

class tst_QmlDemo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void messageReachesQml();
    void cleanup()
    {
        if (m_demo.state() != QProcess::NotRunning) {
            m_demo.kill();
            m_demo.waitForFinished();
        }
    }

private:
    // The rest of the next output line that starts with prefix; lines in
    // between are kept for failure messages. Null when none came in time.
    QString next(const QString &prefix)
    {
        const QDeadlineTimer deadline(PushSender::TimeoutMs);
        for (;;) {
            while (m_demo.canReadLine()) {
                const QString line = QString::fromUtf8(m_demo.readLine()).trimmed();
                m_output.append(line);
                if (line.startsWith(prefix))
                    return line.mid(prefix.size());
            }
            if (m_demo.state() == QProcess::NotRunning || deadline.hasExpired()
                || !m_demo.waitForReadyRead(int(deadline.remainingTime())))
                return {};
        }
    }

    QProcess m_demo;
    QStringList m_output;
};

void tst_QmlDemo::messageReachesQml()
{
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_demo.setProcessEnvironment(environment);
    m_demo.setProcessChannelMode(QProcess::MergedChannels);
    m_demo.start(QStringLiteral(TIDEWIRE_QML_DEMO));
    const auto output = [this] { return qPrintable(m_output.join(QLatin1Char('\n'))); };

    // Printed before the event loop runs, so before any answer of the
    // distributor.
    const QString certificate = next(QStringLiteral("tidewire-qml-demo: certificate "));
    QVERIFY2(!certificate.isEmpty(), output());
    // console.info in Main.qml, in the category "qml".
    const QString endpoint = next(QStringLiteral("qml: endpoint: "));
    QVERIFY2(!endpoint.isEmpty(), output());
    const QString publicKey = next(QStringLiteral("qml: public-key: "));
    const QString authSecret = next(QStringLiteral("qml: auth-secret: "));
    QVERIFY2(!publicKey.isEmpty() && !authSecret.isEmpty(), output());

    const QByteArray payload("Hello from an application server");
    const PushSender::Result sent
        = PushSender(certificate).sendNotification(endpoint, publicKey, authSecret, payload);
    QVERIFY2(sent.sent, qPrintable(sent.output));
    QCOMPARE(next(QStringLiteral("qml: message: ")), QString::fromUtf8(payload));

    m_demo.terminate();
    QVERIFY(m_demo.waitForFinished(PushSender::TimeoutMs));
}

QTEST_GUILESS_MAIN(tst_QmlDemo)
#include "tst_qmldemo.moc"
