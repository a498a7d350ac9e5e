// SPDX-License-Identifier: LGPL-2.1-or-later
#include "connectortestcase.h"

// Runs the test functions of a case in one JVM and one temporary configuration folder, both set up
// once. Before each function init() clears what the previous one left behind; after it, cleanup()
// turns leftover warnings into a failure. JNI warnings are checked once, before the JVM is
// finished.
void ConnectorTestCase::initTestCase()
{
    QVERIFY(configDir.isValid());
    // statePath() reads this variable, so state files land in the temporary folder.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
    QString error;
    QVERIFY2(JvmFixture::start(&error), qPrintable(error));
    log = std::make_unique<LogRecorder>();
}

void ConnectorTestCase::init()
{
    JvmFixture::resetDistributor();
    JvmFixture::takeStoredEventRequests();
    QDir dir(configDir.path());
    for (const QString &name : dir.entryList(QDir::Files))
        QVERIFY(dir.remove(name));
    LogRecorder::takeWarnings();
}

void ConnectorTestCase::cleanup()
{
    // Delivers queued events first, so that warnings they cause still count against this function.
    QCoreApplication::processEvents();
    const QStringList unexpected = LogRecorder::takeWarnings();
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QLatin1Char('\n'))));
}

void ConnectorTestCase::cleanupTestCase()
{
    log.reset();
    const QStringList warnings = JvmFixture::jniWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    QString error;
    QVERIFY2(JvmFixture::finish(&error), qPrintable(error));
}

std::unique_ptr<Connector> ConnectorTestCase::makeConnector(const QString &service)
{
    return std::make_unique<Connector>(service);
}

std::unique_ptr<Connector> ConnectorTestCase::makeRegisteredConnector(const QString &service,
                                                                  const QString &token)
{
    writeState(rfcState(token), service);
    auto connector = makeConnector(service);
    JvmFixture::newEndpoint(token, QStringLiteral("https://push.example/m/") + service);
    // Drops the calls made during setup, so a test sees only its own.
    JvmFixture::takeCalls();
    // A warning suffices, as cleanup() fails on it.
    if (connector->state() != Connector::Registered)
        qWarning("fixture connector did not register");
    return connector;
}
