// SPDX-License-Identifier: LGPL-2.1-or-later
// The connector driven the way an application and a distributor drive it:
// a real JVM in the process, Java doubles of Distributor (which records
// every call) and MessageReceiver (whose natives the library registers).

#include "jvmfixture.h"
#include "../common/logrecorder.h"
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

namespace {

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

QString statePath(const QString &service = Service)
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

StoredState tokenOnly(const QString &token)
{
    StoredState state;
    state.token = token;
    return state;
}

// A stored registration with the RFC 8291 receiver's key set.
StoredState rfcState(const QString &token)
{
    StoredState state = tokenOnly(token);
    state.publicKey = RfcPublicKey;
    state.privateKey = RfcPrivateKey;
    state.authSecret = RfcAuthSecret;
    return state;
}

void writeState(const StoredState &s, const QString &service = Service)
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

QVariantMap readState(const QString &service = Service)
{
    QSettings settings(statePath(service), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Client"));
    QVariantMap entries;
    for (const QString &key : settings.childKeys())
        entries.insert(key, settings.value(key));
    return entries;
}

int fileMode(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

QStringList registerCall(const QString &token, const QString &description = {},
                         const QString &vapid = QStringLiteral(""))
{
    return {QStringLiteral("register"), token, description.isNull() ? QStringLiteral("") : description, vapid};
}

// The connector's limit on the wait for the distributor's answer: a
// single-shot timer that runs while a command is in flight.
QTimer *answerTimer(const Connector &connector)
{
    return connector.findChild<QTimer *>(QStringLiteral("commandTimeout"));
}

// Lets the running limit pass at once; false if no limit runs.
bool expireAnswerLimit(const Connector &connector)
{
    QTimer *timer = answerTimer(connector);
    return timer && timer->isActive() && QMetaObject::invokeMethod(timer, "timeout");
}

} // namespace

class tst_Connector : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void stateType();
    void emptyServiceName();
    void serviceNames_data();
    void serviceNames();
    void propertySignals_data();
    void propertySignals();
    void noDistributor_data();
    void noDistributor();
    void distributorConstructorThrows();
    void storedRegistrationIsRenewed();
    void storedRegistrationWaitsForVapidKey();

    void commandQueue_data();
    void commandQueue();
    void receiverCallsBackDuringStateChange();
    void javaExceptionsAreCleared();

    void events_data();
    void events();
    void registrationFailures_data();
    void registrationFailures();
    void renewalFailureIsIgnored_data();
    void renewalFailureIsIgnored();
    void endpointRewrite_data();
    void endpointRewrite();
    void twoConnectors();
    void unregistrationWithoutTokenClearsEveryConnector();

    void messages_data();
    void messages();
    void rawMessageOutlivesCallback();
    void nullBodyIsIgnored();

    void distributorChangedSinceLastRun();
    void distributorRemoved_data();
    void distributorRemoved();
    void chooserListsAndSaves();
    void chooserMovesConnectors();
    void chooserAfterRemoval();
    void chooserLink_data();
    void chooserLink();
    void chooserAndConnectorOnAnotherThread();
    void distributorNamesInTheLog();
    void storedDistributorIsNoDistributor_data();
    void storedDistributorIsNoDistributor();
    void stateFileEntries();
    void stateFileRoundTrip_data();
    void stateFileRoundTrip();
    void stateFileWithCapitalisedAuthSecret();
    void storedKeysThatDoNotFormAPair_data();
    void storedKeysThatDoNotFormAPair();
    void removeState();
    void noStateWithoutAName();
    void stateFileIsPrivate();
    void stateFileThatIsNotOurs_data();
    void stateFileThatIsNotOurs();
    void damagedStateFile_data();
    void damagedStateFile();
    void unwritableConfigFolder();
    void configFolderChangesUnderneath_data();
    void configFolderChangesUnderneath();

    void claimsFollowTheToken();
    void callbacksFromJavaThread();
    void callsFromThreadUnknownToJvm();
    void connectorOnWorkerThread();
    void receiverDestroysConnectorDuringFanOut();
    void receiverCreatesConnectorDuringFanOut();

    void debugLinesHoldNoSecrets();
    void textCrossesUnchanged();
    void nullStringsFromJava();

    // Distributors that stay silent, answers for other clients, VAPID keys
    void answerLimits_data();
    void answerLimits();
    void silentUnregistrationForgets();
    void receiverDestroysConnectorAtLimit_data();
    void receiverDestroysConnectorAtLimit();
    void twoConnectorsUnregisterAtOnce();
    void twoConnectorsChangeVapidKeyAtOnce();
    void vapidKeyForms_data();
    void vapidKeyForms();
    void storedVapidKey_data();
    void storedVapidKey();

private:
    std::unique_ptr<Connector> makeConnector(const QString &service = Service);
    // A connector that has registered with Token and holds the RFC key set.
    std::unique_ptr<Connector> makeRegisteredConnector(const QString &service = Service,
                                                       const QString &token = Token);

    QTemporaryDir configDir;
    std::unique_ptr<LogRecorder> log;
};

void tst_Connector::initTestCase()
{
    QVERIFY(configDir.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
    QString error;
    QVERIFY2(JvmFixture::start(&error), qPrintable(error));
    log = std::make_unique<LogRecorder>();
}

void tst_Connector::init()
{
    JvmFixture::resetDistributor();
    JvmFixture::takeStoredEventRequests();
    QDir dir(configDir.path());
    for (const QString &name : dir.entryList(QDir::Files))
        QVERIFY(dir.remove(name));
    LogRecorder::takeWarnings();
}

void tst_Connector::cleanup()
{
    QCoreApplication::processEvents();
    const QStringList unexpected = LogRecorder::takeWarnings();
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QLatin1Char('\n'))));
}

void tst_Connector::cleanupTestCase()
{
    log.reset();
    const QStringList warnings = JvmFixture::jniWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    QString error;
    QVERIFY2(JvmFixture::finish(&error), qPrintable(error));
}

std::unique_ptr<Connector> tst_Connector::makeConnector(const QString &service)
{
    return std::make_unique<Connector>(service);
}

std::unique_ptr<Connector> tst_Connector::makeRegisteredConnector(const QString &service,
                                                                  const QString &token)
{
    writeState(rfcState(token), service);
    auto connector = makeConnector(service);
    JvmFixture::newEndpoint(token, QStringLiteral("https://push.example/m/") + service);
    JvmFixture::takeCalls();
    if (connector->state() != Connector::Registered)
        qWarning("fixture connector did not register");
    return connector;
}

void tst_Connector::stateType()
{
    const QMetaType type = QMetaType::fromName("Tidewire::Connector::State");
    QVERIFY(type.isValid());
    QCOMPARE(type, QMetaType::fromType<Connector::State>());
    const QMetaObject &meta = Connector::staticMetaObject;
    QCOMPARE(meta.method(meta.indexOfSignal("stateChanged(Tidewire::Connector::State)")).name(),
             QByteArray("stateChanged"));
    QCOMPARE(meta.property(meta.indexOfProperty("state")).metaType(), type);

    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << Connector::Registered;
    QCOMPARE(bytes, QByteArray("\0\0\0\2", 4)); // a 32-bit integer
    QString text;
    QDebug(&text) << Connector::NoDistributor;
    QVERIFY2(text.contains(QLatin1String("NoDistributor")), qPrintable(text));

    // The failure is known by name too, for queued connections and QML.
    const QMetaType failure = QMetaType::fromName("Tidewire::Connector::RegistrationFailure");
    QVERIFY(failure.isValid());
    QCOMPARE(meta.property(meta.indexOfProperty("registrationFailure")).metaType(), failure);
    QVERIFY(meta.property(meta.indexOfProperty("registrationFailure")).hasNotifySignal());
}

void tst_Connector::emptyServiceName()
{
    Connector connector{QString()};
    QCOMPARE(LogRecorder::takeWarnings(),
             QStringList{LogRecorder::client(QStringLiteral("empty D-Bus service name!"))});
    QCOMPARE(connector.state(), Connector::Unregistered);

    connector.registerClient(QStringLiteral("d"));
    connector.unregisterClient();
    connector.registerClient(QStringLiteral("d"));
    QCOMPARE(JvmFixture::takeCalls(), Calls{}); // not even selectDistributor

    // It is live all the same: a message for its (empty) token reaches it.
    QSignalSpy received(&connector, &Connector::messageReceived);
    JvmFixture::message(QString(), "hello", QString());
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("hello"));
    QVERIFY(!QFile::exists(statePath(QString()))); // reading made no file
}

void tst_Connector::serviceNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file"); // below the configuration folder; empty: refused
    QTest::newRow("plain") << QStringLiteral("chat") << QStringLiteral("tidewire-chat");
    QTest::newRow("in a subfolder") << QStringLiteral("app/chat") << QStringLiteral("tidewire-app/chat");
    QTest::newRow("dots inside a name") << QStringLiteral("..chat..") << QStringLiteral("tidewire-..chat..");
    QTest::newRow("leads outside") << QStringLiteral("a/../../outside") << QString();
    QTest::newRow("parent step at the end") << QStringLiteral("a/..") << QString();
    QTest::newRow("current step") << QStringLiteral("a/./b") << QString();
    QTest::newRow("absolute") << QStringLiteral("/tmp/outside") << QString();
    QTest::newRow("trailing separator") << QStringLiteral("chat/") << QString();
    QTest::newRow("doubled separator") << QStringLiteral("a//b") << QString();
    QTest::newRow("backslash") << QStringLiteral("a\\..\\..\\outside") << QString();
    QTest::newRow("NUL") << QStringLiteral("chat") + QChar(u'\0') + QStringLiteral("x") << QString();
    // Control characters would break log lines and confuse file tools.
    QTest::newRow("line break") << QStringLiteral("chat\nx") << QString();
    QTest::newRow("tab") << QStringLiteral("chat\tx") << QString();
    QTest::newRow("DEL") << QStringLiteral("chat") + QChar(0x7f) << QString();
    QTest::newRow("C1 control") << QStringLiteral("chat") + QChar(0x85) << QString();
    // A lone surrogate would become U+FFFD in the file name: two names that
    // differ only there would share a file and its keys.
    QTest::newRow("lone high surrogate") << QStringLiteral("chat") + QChar(0xd83d) << QString();
    QTest::newRow("lone low surrogate") << QChar(0xde00) + QStringLiteral("chat") << QString();
    QTest::newRow("surrogates reversed") << QString(QChar(0xde00)) + QChar(0xd83d) << QString();
    QTest::newRow("surrogate pair") << QStringLiteral("chat\U0001F600") << QStringLiteral("tidewire-chat\U0001F600");
    // 255 octets, less the prefix, less the suffix of the temporary file
    // through which the state file is written.
    QTest::newRow("longest file name") << QString(239, u'x') << QStringLiteral("tidewire-") + QString(239, u'x');
    QTest::newRow("longer than a file name") << QString(240, u'x') << QString();
    // The bound is in octets, as file systems count: U+00E9 takes two.
    QTest::newRow("longest non-ASCII file name")
        << QString(119, QChar(0xe9)) << QStringLiteral("tidewire-") + QString(119, QChar(0xe9));
    QTest::newRow("non-ASCII, longer than a file name in octets") << QString(120, QChar(0xe9)) << QString();
    QTest::newRow("longest folder name") << QString(246, u'x') + QStringLiteral("/chat")
                                         << QStringLiteral("tidewire-") + QString(246, u'x') + QStringLiteral("/chat");
}

// The state file holds the private key: it stays inside the configuration
// folder, is private from its first byte, and removeState() finds it.
void tst_Connector::serviceNames()
{
    QFETCH(QString, name);
    QFETCH(QString, file);
    QTemporaryDir config;
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    const QString folder = config.filePath(QStringLiteral("config"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder));
    const auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", saved); });

    Connector connector(name);
    if (file.isEmpty()) {
        const QStringList warnings = LogRecorder::takeWarnings();
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.at(0).startsWith(LogRecorder::client(QStringLiteral("Refusing the service name \""))),
                 qPrintable(warnings.at(0)));
        connector.registerClient(QStringLiteral("d"));
        QCOMPARE(JvmFixture::takeCalls(), Calls{}); // as a connector without a name
    } else {
        QCOMPARE(JvmFixture::takeCalls().size(), 2); // selectDistributor, <init>
    }
    // Writes the file; a connector without a name keeps its keys in memory
    // (a file "tidewire-" would be shared by every such connector).
    QCOMPARE(connector.contentEncryptionPublicKey().size(), 65);

    // Nothing but the one file (and its folders) was made, all of it below
    // the configuration folder.
    QStringList made;
    QDirIterator it(config.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        made.append(it.next());
    if (file.isEmpty()) {
        QCOMPARE(made, QStringList{});
        connector.removeState();
        return;
    }
    const QString expected = folder + QStringLiteral("/") + file;
    QCOMPARE(made, QStringList{expected});
    QCOMPARE(fileMode(expected), 0600);
    connector.removeState();
    QVERIFY(!QFile::exists(expected));
}

// A connector whose name was empty or refused writes no state file, however
// it is used, and so shares no key with another such connector.
void tst_Connector::noStateWithoutAName()
{
    QTemporaryDir config;
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", saved); });
    {
        Connector empty{QString()};
        Connector refused(QStringLiteral("../outside"));
        LogRecorder::takeWarnings();
        QCOMPARE(empty.contentEncryptionPublicKey().size(), 65);
        QCOMPARE(refused.contentEncryptionAuthSecret().size(), 16);
        QVERIFY(empty.contentEncryptionPublicKey() != refused.contentEncryptionPublicKey());
        JvmFixture::newEndpoint(QString(), QStringLiteral("https://push.example/e"));
        QCOMPARE(QDir(config.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{});
    }
}

void tst_Connector::propertySignals_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("vapidPublicKey") << QByteArray("vapidPublicKey")
                                    << QVariant(QString::fromLatin1(RfcPublicKey.toBase64(
                                           QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    QTest::newRow("vapidPublicKeyRequired") << QByteArray("vapidPublicKeyRequired") << QVariant(true);
    QTest::newRow("encryptionRequired") << QByteArray("encryptionRequired") << QVariant(true);
}

// Each writable property notifies once per real change, and is read back.
void tst_Connector::propertySignals()
{
    QFETCH(QByteArray, property);
    QFETCH(QVariant, value);
    Connector connector(Service);
    const QMetaProperty meta =
        connector.metaObject()->property(connector.metaObject()->indexOfProperty(property));
    QVERIFY(meta.isValid() && meta.hasNotifySignal());
    QCOMPARE(meta.isStored(), property != "encryptionRequired"); // set by the application each run
    QSignalSpy notified(&connector, meta.notifySignal());
    const QVariant initial = meta.read(&connector);
    QVERIFY(meta.write(&connector, initial));
    QCOMPARE(notified.size(), 0);
    QVERIFY(meta.write(&connector, value));
    QCOMPARE(notified.size(), 1);
    QCOMPARE(meta.read(&connector), value);
    QVERIFY(meta.write(&connector, value));
    QCOMPARE(notified.size(), 1);
    QVERIFY(meta.write(&connector, initial));
    QCOMPARE(notified.size(), 2);
}

void tst_Connector::noDistributor_data()
{
    QTest::addColumn<QString>("selected");
    QTest::addColumn<bool>("selectThrows");
    QTest::newRow("null") << QString() << false;
    QTest::newRow("empty") << QStringLiteral("") << false;
    QTest::newRow("throws") << QStringLiteral("ignored") << true;
}

void tst_Connector::noDistributor()
{
    QFETCH(QString, selected);
    QFETCH(bool, selectThrows);
    JvmFixture::setSelectedDistributor(selected);
    JvmFixture::setStaticFlag("selectThrows", selectThrows);

    Connector connector(Service);
    QCOMPARE(connector.state(), Connector::NoDistributor);
    QCOMPARE(LogRecorder::takeWarnings(),
             QStringList{LogRecorder::client(QStringLiteral("No UnifiedPush distributor found."))});
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("selectDistributor"), QString()}}));

    QSignalSpy stateChanged(&connector, &Connector::stateChanged);
    connector.registerClient(QStringLiteral("d"));
    QCOMPARE(JvmFixture::takeCalls(), Calls{});
    QCOMPARE(connector.state(), Connector::NoDistributor);
    QCOMPARE(stateChanged.size(), 0);
}

void tst_Connector::distributorConstructorThrows()
{
    JvmFixture::setStaticFlag("constructorThrows", true);
    Connector connector(Service);
    QCOMPARE(connector.state(), Connector::Unregistered);
    connector.registerClient(QStringLiteral("d"));
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{});
    QCOMPARE(connector.state(), Connector::Unregistered);
}

void tst_Connector::storedRegistrationIsRenewed()
{
    StoredState state = tokenOnly(Token);
    state.endpoint = QStringLiteral("https://push.example/stored");
    state.description = QStringLiteral("Chat app");
    writeState(state);

    Connector connector(Service);
    QCOMPARE(connector.state(), Connector::Registering);
    QCOMPARE(connector.endpoint(), state.endpoint);
    QCOMPARE(JvmFixture::takeCalls(),
             (Calls{{QStringLiteral("selectDistributor"), QString()},
                    {QStringLiteral("<init>"), QStringLiteral("test-distributor")},
                    registerCall(Token, QStringLiteral("Chat app"))}));
}

void tst_Connector::storedRegistrationWaitsForVapidKey()
{
    StoredState state = tokenOnly(Token);
    state.vapidRequired = true;
    writeState(state);

    Connector connector(Service);
    QVERIFY(connector.vapidPublicKeyRequired());
    QCOMPARE(connector.state(), Connector::Unregistered);
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{});

    connector.setVapidPublicKey(VapidKey);
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{registerCall(Token, QString(), VapidKey)});
    QCOMPARE(connector.state(), Connector::Registering);
}

// Steps: R registerClient, U unregisterClient, E new endpoint for the
// connector's token, F registration failed, X unregistered (own token),
// K setVapidPublicKey(VapidKey), Q+ / Q- setVapidPublicKeyRequired.
// Calls: r register, u unregister.
void tst_Connector::commandQueue_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("calls");
    QTest::addColumn<Connector::State>("state");

    const auto steps = [](const char *s) { return QString::fromLatin1(s).split(QLatin1Char(' ')); };
    QTest::newRow("register") << steps("R") << "r" << Connector::Registering;
    QTest::newRow("register twice sends once") << steps("R R") << "r" << Connector::Registering;
    QTest::newRow("register, answered") << steps("R E") << "r" << Connector::Registered;
    QTest::newRow("registered: register again sends nothing") << steps("R E R") << "r" << Connector::Registered;
    QTest::newRow("unregistered: unregister sends nothing") << steps("U") << "" << Connector::Unregistered;
    QTest::newRow("in flight: U then R cancel") << steps("R U R E") << "r" << Connector::Registered;
    QTest::newRow("in flight: queued U runs after answer") << steps("R U E") << "ru" << Connector::Registered;
    QTest::newRow("unregister answered") << steps("R U E X") << "ru" << Connector::Unregistered;
    QTest::newRow("failure completes register") << steps("R F") << "r" << Connector::Error;
    QTest::newRow("after failure: register again") << steps("R F R") << "rr" << Connector::Registering;
    QTest::newRow("vapid required holds register") << steps("Q+ R") << "" << Connector::Unregistered;
    QTest::newRow("dropping requirement sends it") << steps("Q+ R Q-") << "r" << Connector::Registering;
    QTest::newRow("key sends it") << steps("Q+ R K") << "r" << Connector::Registering;
    QTest::newRow("new key on registered: unregister then register")
        << steps("R E K") << "ru" << Connector::Registered;
    QTest::newRow("new key on registered, answered") << steps("R E K X") << "rur" << Connector::Registering;
    QTest::newRow("same key twice queues nothing") << steps("R E K X E K") << "rur" << Connector::Registered;
    QTest::newRow("new key while register in flight") << steps("R K E X") << "rur" << Connector::Registering;
}

void tst_Connector::commandQueue()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, calls);
    QFETCH(Connector::State, state);

    Connector connector(Service);
    JvmFixture::takeCalls();
    QString sent;
    QString lastToken;
    for (const QString &step : std::as_const(steps)) {
        if (step == QLatin1String("R"))
            connector.registerClient(QStringLiteral("desc"));
        else if (step == QLatin1String("U"))
            connector.unregisterClient();
        else if (step == QLatin1String("K"))
            connector.setVapidPublicKey(VapidKey);
        else if (step == QLatin1String("Q+"))
            connector.setVapidPublicKeyRequired(true);
        else if (step == QLatin1String("Q-"))
            connector.setVapidPublicKeyRequired(false);
        else if (step == QLatin1String("E"))
            JvmFixture::newEndpoint(lastToken, QStringLiteral("https://push.example/e"));
        else if (step == QLatin1String("F"))
            JvmFixture::registrationFailed(lastToken, QStringLiteral("NETWORK"));
        else if (step == QLatin1String("X"))
            JvmFixture::unregistered(lastToken);
        for (const QStringList &call : JvmFixture::takeCalls()) {
            sent += call.first().at(0);
            lastToken = call.at(1);
            // A new token is a braced version 4 UUID.
            QCOMPARE(lastToken.size(), 38);
            QVERIFY(lastToken.startsWith(QLatin1Char('{')) && lastToken.endsWith(QLatin1Char('}')));
        }
    }
    QCOMPARE(sent, calls);
    QCOMPARE(connector.state(), state);
}

void tst_Connector::receiverCallsBackDuringStateChange()
{
    Connector connector(Service);
    JvmFixture::takeCalls();
    connect(&connector, &Connector::stateChanged, this, [&](Connector::State state) {
        if (state == Connector::Registering) {
            connector.registerClient(QStringLiteral("again")); // dropped: in flight
            connector.unregisterClient();                       // queued behind it
        }
    });
    connector.registerClient(QStringLiteral("d"));
    const Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    JvmFixture::newEndpoint(calls.at(0).at(1), QStringLiteral("https://push.example/e"));
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("unregister"), calls.at(0).at(1)}}));
}

void tst_Connector::javaExceptionsAreCleared()
{
    JvmFixture::setThrowingMethods(QStringLiteral("register unregister acknowledge"));
    Connector connector(Service);
    JvmFixture::takeCalls();
    connector.registerClient(QStringLiteral("d"));
    const Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(connector.state(), Connector::Registering); // stays in flight
    const QString token = calls.at(0).at(1);

    QSignalSpy received(&connector, &Connector::messageReceived);
    JvmFixture::message(token, "one", QStringLiteral("m1"));
    JvmFixture::message(token, "two", QStringLiteral("m2"));
    QCOMPARE(received.size(), 2);
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("acknowledge"), token, QStringLiteral("m1")},
                                             {QStringLiteral("acknowledge"), token, QStringLiteral("m2")}}));
    JvmFixture::newEndpoint(token, QStringLiteral("https://push.example/e"));
    QCOMPARE(connector.state(), Connector::Registered);

    // An unregistration whose call threw gets no answer: its time limit
    // ends it, and the connector forgets the registration.
    connector.unregisterClient();
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("unregister"), token}}));
    QVERIFY(expireAnswerLimit(connector));
    QCOMPARE(connector.state(), Connector::Unregistered);
    QVERIFY(!QFile::exists(statePath()));
}

// A registered connector with Token; before the event it has a Register
// in flight (after a failure), an Unregister in flight, or nothing.
void tst_Connector::events_data()
{
    QTest::addColumn<QString>("inFlight");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("eventToken");
    QTest::addColumn<QString>("eventEndpoint");
    QTest::addColumn<Connector::State>("state");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<int>("endpointSignals");
    QTest::addColumn<QString>("file"); // "written", "deleted", "untouched"
    // The debug line that every connector but the addressed one writes.
    QTest::addColumn<bool>("otherTokenLine");
    // What a following probe step sends: "R" registerClient, "U"
    // unregisterClient; it tells whether a command is still in flight.
    QTest::addColumn<QString>("probe");
    QTest::addColumn<QString>("probeCalls");

    const QString e0 = QStringLiteral("https://push.example/m/chat");
    const QString e1 = QStringLiteral("https://push.example/new");
    const QString none;

    QTest::newRow("endpoint, own") << "register" << "newEndpoint" << Token << e1
        << Connector::Registered << e1 << 1 << "written" << false << "U" << "u";
    QTest::newRow("endpoint, own, unchanged") << "idle" << "newEndpoint" << Token << e0
        << Connector::Registered << e0 << 0 << "written" << false << "U" << "u";
    QTest::newRow("endpoint, other") << "register" << "newEndpoint" << OtherToken << e1
        << Connector::Registering << e0 << 0 << "untouched" << true << "U" << "";
    // AND_3: a failure for a token that has an endpoint is ignored, as is
    // the distributor's answer to a renewal while its server is away.
    QTest::newRow("failed, own, has an endpoint") << "register" << "registrationFailed" << Token << none
        << Connector::Registered << e0 << 0 << "untouched" << false << "U" << "u";
    QTest::newRow("failed, own, idle") << "idle" << "registrationFailed" << Token << none
        << Connector::Registered << e0 << 0 << "untouched" << false << "U" << "u";
    QTest::newRow("failed, other") << "register" << "registrationFailed" << OtherToken << none
        << Connector::Registering << e0 << 0 << "untouched" << false << "U" << "";
    // Only an Unregister in flight is completed; a Register stays in flight.
    QTest::newRow("unregistered, empty token") << "register" << "unregistered" << none << none
        << Connector::Unregistered << none << 1 << "deleted" << false << "R" << "";
    QTest::newRow("unregistered, empty token, idle") << "idle" << "unregistered" << none << none
        << Connector::Unregistered << none << 1 << "deleted" << false << "R" << "r";
    QTest::newRow("unregistered, own, answer") << "unregister" << "unregistered" << Token << none
        << Connector::Unregistered << none << 1 << "deleted" << false << "R" << "r";
    QTest::newRow("unregistered, own, register in flight") << "register" << "unregistered" << Token << none
        << Connector::Unregistered << none << 1 << "written" << false << "U" << "";
    QTest::newRow("unregistered, own, dropped") << "idle" << "unregistered" << Token << none
        << Connector::Unregistered << none << 1 << "written" << false << "R" << "r";
    // Another client's answer does not complete this connector's Unregister.
    QTest::newRow("unregistered, other, own stays in flight") << "unregister" << "unregistered" << OtherToken << none
        << Connector::Registered << e0 << 0 << "untouched" << false << "U" << "";
}

void tst_Connector::events()
{
    QFETCH(QString, inFlight);
    QFETCH(QString, event);
    QFETCH(QString, eventToken);
    QFETCH(QString, eventEndpoint);
    QFETCH(Connector::State, state);
    QFETCH(QString, endpoint);
    QFETCH(int, endpointSignals);
    QFETCH(QString, file);
    QFETCH(bool, otherTokenLine);
    QFETCH(QString, probe);
    QFETCH(QString, probeCalls);

    std::unique_ptr<Connector> connector;
    if (inFlight == QLatin1String("register")) {
        // A stored registration, renewed at start.
        StoredState stored = rfcState(Token);
        stored.endpoint = QStringLiteral("https://push.example/m/chat");
        writeState(stored);
        connector = makeConnector();
        QCOMPARE(JvmFixture::takeCommandCalls(), Calls{registerCall(Token)});
    } else {
        connector = makeRegisteredConnector();
    }
    if (inFlight == QLatin1String("unregister")) {
        connector->unregisterClient();
        QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("unregister"), Token}}));
    }
    // A file that a write would change; removed where a write must create it.
    writeState(tokenOnly(Token));
    if (file == QLatin1String("written"))
        QVERIFY(QFile::remove(statePath()));
    QSignalSpy endpointChanged(connector.get(), &Connector::endpointChanged);

    QLoggingCategory::setFilterRules(QStringLiteral("org.veltro.tidewire.client.debug=true"));
    const auto restoreRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogRecorder::takeLines("org.veltro.tidewire.client");
    if (event == QLatin1String("newEndpoint"))
        JvmFixture::newEndpoint(eventToken, eventEndpoint);
    else if (event == QLatin1String("registrationFailed"))
        JvmFixture::registrationFailed(eventToken, QStringLiteral("INTERNAL_ERROR"));
    else
        JvmFixture::unregistered(eventToken);

    QCOMPARE(LogRecorder::takeWarnings(), QStringList{});
    QCOMPARE(LogRecorder::takeLines("org.veltro.tidewire.client")
                 .contains(QStringLiteral("Got new endpoint for a different token??")),
             otherTokenLine);
    QCOMPARE(connector->state(), state);
    QCOMPARE(connector->endpoint(), endpoint);
    QCOMPARE(endpointChanged.size(), endpointSignals);
    if (endpointSignals)
        QCOMPARE(endpointChanged.at(0).at(0).toString(), endpoint);
    if (file == QLatin1String("written")) {
        const QVariantMap stored = readState();
        QCOMPARE(stored.value(QStringLiteral("Endpoint")).toString(), endpoint);
        QCOMPARE(stored.value(QStringLiteral("Token")).toString(), Token);
    } else if (file == QLatin1String("deleted")) {
        QVERIFY(!QFile::exists(statePath()));
    } else {
        QCOMPARE(readState().value(QStringLiteral("Endpoint")).toString(), QString());
    }

    if (probe == QLatin1String("R"))
        connector->registerClient(QStringLiteral("d"));
    else
        connector->unregisterClient();
    QString sent;
    for (const QStringList &call : JvmFixture::takeCalls())
        sent += call.first().at(0);
    QCOMPARE(sent, probeCalls);
}

// REGISTRATION_FAILED as ntfy and the embedded FCM distributor send it, for
// a first registration.
void tst_Connector::registrationFailures_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<Connector::RegistrationFailure>("failure");
    QTest::addColumn<bool>("retried"); // once, at once, with a new token

    // ntfy answers INTERNAL_ERROR to a token that another application uses:
    // only a new token can succeed.
    QTest::newRow("INTERNAL_ERROR") << QStringLiteral("INTERNAL_ERROR") << Connector::InternalError << true;
    QTest::newRow("no reason") << QString() << Connector::InternalError << true;
    QTest::newRow("a reason of a later protocol") << QStringLiteral("TOO_MANY") << Connector::InternalError << true;
    QTest::newRow("NETWORK") << QStringLiteral("NETWORK") << Connector::NetworkError << false;
    // ntfy with UnifiedPush switched off
    QTest::newRow("ACTION_REQUIRED") << QStringLiteral("ACTION_REQUIRED") << Connector::ActionRequired << false;
    // the embedded FCM distributor, asked without a VAPID key
    QTest::newRow("VAPID_REQUIRED") << QStringLiteral("VAPID_REQUIRED") << Connector::VapidRequired << false;
}

void tst_Connector::registrationFailures()
{
    QFETCH(QString, reason);
    QFETCH(Connector::RegistrationFailure, failure);
    QFETCH(bool, retried);

    Connector connector(Service);
    QCOMPARE(connector.contentEncryptionPublicKey().size(), 65); // a state file with keys
    JvmFixture::takeCalls();
    QStringList signalOrder; // each with both values as a receiver reads them
    const auto record = [&](const char *signal) {
        signalOrder.append(QLatin1String(signal) + QLatin1Char(' ')
                           + QString::fromLatin1(QMetaEnum::fromType<Connector::State>().valueToKey(connector.state()))
                           + QLatin1Char(' ')
                           + QString::fromLatin1(QMetaEnum::fromType<Connector::RegistrationFailure>().valueToKey(
                               connector.registrationFailure())));
    };
    connect(&connector, &Connector::stateChanged, this, [&] { record("state"); });
    connect(&connector, &Connector::registrationFailureChanged, this, [&] { record("failure"); });

    connector.registerClient(QStringLiteral("d"));
    Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    QStringList tokens{calls.at(0).at(1)};
    signalOrder.clear();
    JvmFixture::registrationFailed(tokens.last(), reason);
    if (retried) {
        calls = JvmFixture::takeCalls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0).at(0), QStringLiteral("register"));
        QVERIFY2(!tokens.contains(calls.at(0).at(1)), "the retry reused the failed token");
        tokens.append(calls.at(0).at(1));
        QCOMPARE(signalOrder, QStringList{}); // still Registering
        QVERIFY(answerTimer(connector)->isActive());
        JvmFixture::registrationFailed(tokens.last(), reason); // no third attempt
    }
    QCOMPARE(JvmFixture::takeCalls(), Calls{});
    QCOMPARE(connector.state(), Connector::Error);
    QCOMPARE(connector.registrationFailure(), failure);
    const QString failureName =
        QString::fromLatin1(QMetaEnum::fromType<Connector::RegistrationFailure>().valueToKey(failure));
    QCOMPARE(signalOrder, (QStringList{QStringLiteral("failure Error ") + failureName,
                                       QStringLiteral("state Error ") + failureName}));
    QVERIFY(!answerTimer(connector)->isActive());
    // The failed token is gone, from the state file too; the keys stay.
    QCOMPARE(readState().value(QStringLiteral("Token")).toString(), QString());
    QCOMPARE(readState().value(QStringLiteral("ContentEncryptionPublicKey")).toByteArray().size(), 65);
    JvmFixture::newEndpoint(tokens.first(), QStringLiteral("https://push.example/late"));
    QCOMPARE(connector.state(), Connector::Error);
    QCOMPARE(connector.endpoint(), QString());

    // The next registration goes out with a new token and clears the reason.
    signalOrder.clear();
    connector.registerClient(QStringLiteral("d"));
    calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    QVERIFY2(!tokens.contains(calls.at(0).at(1)), "a failed token was used again");
    QCOMPARE(signalOrder, (QStringList{QStringLiteral("failure Registering NoFailure"),
                                       QStringLiteral("state Registering NoFailure")}));
    JvmFixture::newEndpoint(calls.at(0).at(1), QStringLiteral("https://push.example/e"));
    QCOMPARE(connector.state(), Connector::Registered);
    QCOMPARE(readState().value(QStringLiteral("Token")).toString(), calls.at(0).at(1));
}

void tst_Connector::renewalFailureIsIgnored_data()
{
    QTest::addColumn<QString>("reason"); // null: no answer within the limit
    QTest::addColumn<QString>("line");
    const QString failed = QStringLiteral("Ignoring a registration failure for a token that has an endpoint");
    QTest::newRow("INTERNAL_ERROR") << QStringLiteral("INTERNAL_ERROR") << failed;
    QTest::newRow("NETWORK") << QStringLiteral("NETWORK") << failed;
    QTest::newRow("ACTION_REQUIRED") << QStringLiteral("ACTION_REQUIRED") << failed;
    QTest::newRow("VAPID_REQUIRED") << QStringLiteral("VAPID_REQUIRED") << failed;
    // Some distributors answer a known token only when its endpoint changes.
    QTest::newRow("no answer") << QString()
                               << QStringLiteral("No answer to the renewal of a registration that has an "
                                                 "endpoint: keeping it");
}

// Every start renews a stored registration; a failure answered to the
// renewal, or no answer at all, leaves the registration that gave the
// endpoint as it was.
void tst_Connector::renewalFailureIsIgnored()
{
    QFETCH(QString, reason);
    QFETCH(QString, line);
    StoredState stored = rfcState(Token);
    stored.endpoint = QStringLiteral("https://push.example/stored");
    writeState(stored);
    Connector connector(Service);
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{registerCall(Token)});
    QSignalSpy stateChanged(&connector, &Connector::stateChanged);
    QSignalSpy failureChanged(&connector, &Connector::registrationFailureChanged);

    QLoggingCategory::setFilterRules(QStringLiteral("org.veltro.tidewire.client.debug=true"));
    const auto restoreRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogRecorder::takeLines("org.veltro.tidewire.client");
    if (reason.isNull())
        QVERIFY(expireAnswerLimit(connector));
    else
        JvmFixture::registrationFailed(Token, reason);
    const QStringList lines = LogRecorder::takeLines("org.veltro.tidewire.client");
    QVERIFY2(lines.contains(line), qPrintable(lines.join(QLatin1Char('\n'))));
    QCOMPARE(connector.registrationFailure(), Connector::NoFailure);
    QCOMPARE(connector.state(), Connector::Registered);
    QCOMPARE(stateChanged.size(), 1);
    QCOMPARE(failureChanged.size(), 0);
    QCOMPARE(connector.registrationFailure(), Connector::NoFailure);
    QCOMPARE(connector.endpoint(), stored.endpoint);
    QCOMPARE(JvmFixture::takeCalls(), Calls{}); // no retry
    QVERIFY(!answerTimer(connector)->isActive());
    QCOMPARE(readState().value(QStringLiteral("Token")).toString(), Token);

    // Messages for the token still arrive.
    QSignalSpy received(&connector, &Connector::messageReceived);
    JvmFixture::message(Token, RfcBody, QStringLiteral("m1"));
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.at(0).at(0).toByteArray(), RfcPlaintext);
}

void tst_Connector::endpointRewrite_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("published");
    QTest::newRow("registration API") << "https://up.example/UP?token=abc" << "https://up.example/message?token=abc";
    QTest::newRow("twice") << "https://up.example/UP?a=/UP?b" << "https://up.example/message?a=/message?b";
    QTest::newRow("lower case") << "https://up.example/up?token=abc" << "https://up.example/up?token=abc";
    QTest::newRow("without query") << "https://up.example/UP" << "https://up.example/UP";
}

void tst_Connector::endpointRewrite()
{
    QFETCH(QString, given);
    QFETCH(QString, published);
    auto connector = makeRegisteredConnector();
    QSignalSpy endpointChanged(connector.get(), &Connector::endpointChanged);
    JvmFixture::newEndpoint(Token, given);
    QCOMPARE(connector->endpoint(), published);
    QCOMPARE(endpointChanged.size(), 1);
    QCOMPARE(endpointChanged.at(0).at(0).toString(), published);
    QCOMPARE(readState().value(QStringLiteral("Endpoint")).toString(), published);
}

void tst_Connector::twoConnectors()
{
    auto a = makeRegisteredConnector(QStringLiteral("a"), Token);
    auto b = makeRegisteredConnector(QStringLiteral("b"), OtherToken);
    LogRecorder::takeWarnings(); // each fixture endpoint also reached the other
    QSignalSpy aChanged(a.get(), &Connector::endpointChanged);
    QSignalSpy bChanged(b.get(), &Connector::endpointChanged);

    JvmFixture::newEndpoint(OtherToken, QStringLiteral("https://push.example/b2"));
    QCOMPARE(LogRecorder::takeWarnings(), QStringList{}); // a debug line for a
    QCOMPARE(aChanged.size(), 0);
    QCOMPARE(bChanged.size(), 1);
    QCOMPARE(a->endpoint(), QStringLiteral("https://push.example/m/a"));
    QCOMPARE(b->endpoint(), QStringLiteral("https://push.example/b2"));

    JvmFixture::unregistered(Token); // the distributor dropped a
    QCOMPARE(a->state(), Connector::Unregistered);
    QCOMPARE(b->state(), Connector::Registered);
}

void tst_Connector::unregistrationWithoutTokenClearsEveryConnector()
{
    auto a = makeRegisteredConnector(QStringLiteral("a"), Token);
    auto b = makeRegisteredConnector(QStringLiteral("b"), OtherToken);
    Connector fresh(QStringLiteral("c"));
    fresh.contentEncryptionPublicKey(); // writes its file
    LogRecorder::takeWarnings();
    QVERIFY(QFile::exists(statePath(QStringLiteral("c"))));

    JvmFixture::unregistered(QString());
    for (Connector *connector : {a.get(), b.get(), &fresh}) {
        QCOMPARE(connector->state(), Connector::Unregistered);
        QCOMPARE(connector->endpoint(), QString());
    }
    for (const char *name : {"a", "b", "c"})
        QVERIFY(!QFile::exists(statePath(QLatin1String(name))));

    // Keys and description stay: the next registration writes them again.
    const QByteArray key = a->contentEncryptionPublicKey();
    QCOMPARE(key, RfcPublicKey);
    JvmFixture::takeCalls();
    a->registerClient(QStringLiteral("again"));
    const Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    QVERIFY(calls.at(0).at(1) != Token); // a new token
    JvmFixture::newEndpoint(calls.at(0).at(1), QStringLiteral("https://push.example/again"));
    LogRecorder::takeWarnings();
    QCOMPARE(readState(QStringLiteral("a")).value(QStringLiteral("ContentEncryptionPublicKey")).toByteArray(), RfcPublicKey);
}

void tst_Connector::messages_data()
{
    QTest::addColumn<bool>("withKeys");
    QTest::addColumn<bool>("encryptionRequired");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("messageId");
    QTest::addColumn<QByteArray>("emitted"); // null: nothing emitted
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<QStringList>("warnings");

    QByteArray tampered = RfcBody;
    tampered[tampered.size() - 1] = char(tampered.back() ^ 1);
    const QStringList none;
    const QString tagFailure = LogRecorder::client(QStringLiteral("error:00000000:lib(0)::reason(0)"));
    const QString dropped = LogRecorder::client(
        QStringLiteral("Dropping a message that does not decrypt with this client's keys."));
    // RFC 8188 allows a record whose content is empty: the delimiter alone.
    WebPushTest::WebPushEncryptor encryptor{RfcPublicKey, RfcAuthSecret,
                                            QByteArray(32, '\x11'), QByteArray(16, '\x22')};
    const QByteArray emptyContent = encryptor.encrypt(QByteArray());
    const QByteArray forged = "Your code is 9999";
    const QString tooShort = LogRecorder::client(QStringLiteral("Encrypted message is too short!"));

    QTest::newRow("decrypted") << true << false << Token << RfcBody << "id1" << RfcPlaintext << true << none;
    QTest::newRow("no keys: as received") << false << false << Token << RfcBody << "id1" << RfcBody << true << none;
    QTest::newRow("tampered: as received") << true << false << Token << tampered << "id1" << tampered << true << QStringList{tagFailure};
    QTest::newRow("cut short: as received") << true << false << Token << RfcBody.left(120) << "id1" << RfcBody.left(120) << true << QStringList{tagFailure};
    QTest::newRow("empty body") << true << false << Token << QByteArray() << "id1" << QByteArray("") << true
                                << QStringList{LogRecorder::client(QStringLiteral("Encrypted message is too short!"))};
    QTest::newRow("empty content: empty message") << true << false << Token << emptyContent << "id1" << QByteArray("") << true << none;
    QTest::newRow("empty id: not acknowledged") << true << false << Token << RfcBody << "" << RfcPlaintext << false << none;
    QTest::newRow("other token") << true << false << OtherToken << RfcBody << "id1" << QByteArray() << false << none;

    // Encryption required: what does not decrypt is dropped, and
    // acknowledged so that the distributor does not deliver it again.
    QTest::newRow("required: decrypted") << true << true << Token << RfcBody << "id1" << RfcPlaintext << true << none;
    QTest::newRow("required: empty content") << true << true << Token << emptyContent << "id1" << QByteArray("") << true << none;
    QTest::newRow("required: tampered") << true << true << Token << tampered << "id1" << QByteArray() << true
                                        << QStringList{tagFailure, dropped};
    QTest::newRow("required: forged plain text") << true << true << Token << forged << "id1" << QByteArray() << true
                                                 << QStringList{tooShort, dropped};
    QTest::newRow("required: no keys") << false << true << Token << RfcBody << "id1" << QByteArray() << true
                                       << QStringList{dropped};
    QTest::newRow("required: empty id") << true << true << Token << tampered << "" << QByteArray() << false
                                        << QStringList{tagFailure, dropped};
}

void tst_Connector::messages()
{
    QFETCH(bool, withKeys);
    QFETCH(bool, encryptionRequired);
    QFETCH(QString, token);
    QFETCH(QByteArray, body);
    QFETCH(QString, messageId);
    QFETCH(QByteArray, emitted);
    QFETCH(bool, acknowledged);
    QFETCH(QStringList, warnings);

    writeState(withKeys ? rfcState(Token) : tokenOnly(Token));
    Connector connector(Service);
    connector.setEncryptionRequired(encryptionRequired);
    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/e"));
    JvmFixture::takeCalls();
    // A second connector with no token never reacts to Token's messages.
    Connector other(QStringLiteral("other"));
    JvmFixture::takeCalls();
    QSignalSpy otherReceived(&other, &Connector::messageReceived);

    Calls callsBeforeEmission{{QStringLiteral("none yet")}};
    QSignalSpy received(&connector, &Connector::messageReceived);
    connect(&connector, &Connector::messageReceived, this, [&] {
        callsBeforeEmission = JvmFixture::takeCalls(); // the acknowledgement comes after
    });
    JvmFixture::message(token, body, messageId);

    QCOMPARE(LogRecorder::takeWarnings(), warnings);
    QCOMPARE(otherReceived.size(), 0);
    if (emitted.isNull()) {
        QCOMPARE(received.size(), 0);
    } else {
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.at(0).at(0).toByteArray(), emitted);
        QCOMPARE(callsBeforeEmission, Calls{});
    }
    const Calls expected = acknowledged ? Calls{{QStringLiteral("acknowledge"), Token, messageId}}
                                        : Calls{};
    QCOMPARE(JvmFixture::takeCalls(), expected);
}

class Keeper : public QObject
{
    Q_OBJECT
public:
    QByteArray kept;
public Q_SLOTS:
    void keep(const QByteArray &message) { kept = message; }
};

void tst_Connector::rawMessageOutlivesCallback()
{
    writeState(tokenOnly(Token));
    Connector connector(Service);
    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/e"));
    Keeper direct;
    Keeper queued;
    connect(&connector, &Connector::messageReceived, &direct, &Keeper::keep);
    connect(&connector, &Connector::messageReceived, &queued, &Keeper::keep, Qt::QueuedConnection);
    const QByteArray body(300, 'b');
    JvmFixture::message(Token, body, QStringLiteral("id")); // the Java side then overwrites its array
    QCOMPARE(direct.kept, body);
    QTRY_COMPARE(queued.kept, body);
}

void tst_Connector::nullBodyIsIgnored()
{
    writeState(tokenOnly(Token));
    Connector connector(Service);
    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/e"));
    JvmFixture::takeCalls();
    QSignalSpy received(&connector, &Connector::messageReceived);
    JvmFixture::message(Token, {}, QStringLiteral("id"), /*nullBody=*/true);
    QCOMPARE(received.size(), 0);
    QCOMPARE(JvmFixture::takeCalls(), Calls{});
    QCOMPARE(LogRecorder::takeWarnings(),
             QStringList{LogRecorder::client(QStringLiteral("Ignoring a push message without a body."))});
}

// The registration was made by another distributor than the one chosen
// now (the user picked another one): unregistered there, made anew here.
void tst_Connector::distributorChangedSinceLastRun()
{
    StoredState stored = rfcState(Token);
    stored.endpoint = QStringLiteral("https://old.example/e");
    stored.description = QStringLiteral("Chat");
    writeState(stored);
    {
        QSettings settings(statePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Client/Distributor"), QStringLiteral("old.distributor"));
    }
    JvmFixture::setUsableDistributors({QStringLiteral("test-distributor"), QStringLiteral("Test"),
                                       QStringLiteral("old.distributor"), QStringLiteral("Old")});
    Connector connector(Service);
    const Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 5);
    QCOMPARE(calls.at(0).at(0), QStringLiteral("selectDistributor"));
    const QList<QStringList> routed = JvmFixture::takeRoutedCalls();
    QCOMPARE(routed.size(), 2);
    QCOMPARE(routed.at(0), (QStringList{QStringLiteral("old.distributor"), QStringLiteral("unregister"), Token}));
    QCOMPARE(routed.at(1).mid(0, 2), (QStringList{QStringLiteral("test-distributor"), QStringLiteral("register")}));
    const QString newToken = routed.at(1).at(2);
    QVERIFY(newToken != Token);
    QCOMPARE(routed.at(1).at(3), QStringLiteral("Chat"));
    QCOMPARE(connector.state(), Connector::Registering);
    QCOMPARE(connector.endpoint(), QString()); // the old distributor's endpoint is gone
    QVERIFY(!QFile::exists(statePath()));

    // The old distributor's late answers are not this connector's.
    QSignalSpy received(&connector, &Connector::messageReceived);
    JvmFixture::unregistered(Token);
    JvmFixture::message(Token, "late", QStringLiteral("m0"));
    QCOMPARE(received.size(), 0);
    QCOMPARE(connector.state(), Connector::Registering);

    JvmFixture::newEndpoint(newToken, QStringLiteral("https://new.example/e"));
    QCOMPARE(connector.state(), Connector::Registered);
    QCOMPARE(readState().value(QStringLiteral("Distributor")).toString(), QStringLiteral("test-distributor"));
    QCOMPARE(readState().value(QStringLiteral("Token")).toString(), newToken);
    // The keys stay: the application server gets the new endpoint only.
    QCOMPARE(connector.contentEncryptionPublicKey(), RfcPublicKey);

    // Acknowledged to the distributor that holds the token.
    JvmFixture::takeRoutedCalls();
    JvmFixture::message(newToken, RfcBody, QStringLiteral("m1"));
    QCOMPARE(received.size(), 1);
    QCOMPARE(JvmFixture::takeRoutedCalls(),
             (QList<QStringList>{{QStringLiteral("test-distributor"), QStringLiteral("acknowledge"), newToken,
                                  QStringLiteral("m1")}}));
}

// The distributor that holds the registration was uninstalled: the
// connector forgets the registration as if the distributor had unregistered
// it, and does not move to another distributor on its own.
void tst_Connector::distributorRemoved_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("found at start") << "start";
    QTest::newRow("before unregister") << "unregister";
    QTest::newRow("before a renewal") << "register";
}

void tst_Connector::distributorRemoved()
{
    QFETCH(QString, when);
    StoredState stored = rfcState(Token);
    stored.endpoint = QStringLiteral("https://push.example/e");
    writeState(stored);
    {
        QSettings settings(statePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Client/Distributor"),
                          when == QLatin1String("start") ? QStringLiteral("gone.distributor")
                                                         : QStringLiteral("test-distributor"));
    }
    if (when == QLatin1String("start"))
        JvmFixture::setMissingDistributors(QStringLiteral("gone.distributor"));
    const QString warning = LogRecorder::client(
        QStringLiteral("The UnifiedPush distributor \"%1\" is no longer installed: the registration is gone")
            .arg(when == QLatin1String("start") ? QStringLiteral("gone.distributor")
                                                : QStringLiteral("test-distributor")));

    std::unique_ptr<Connector> connector;
    QStringList signalLog;
    if (when == QLatin1String("start")) {
        connector = makeConnector();
        // Nothing sent; another installed distributor is not taken instead.
        QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("selectDistributor"), QString()}}));
    } else {
        connector = makeConnector();
        JvmFixture::newEndpoint(Token, stored.endpoint);
        QCOMPARE(connector->state(), Connector::Registered);
        JvmFixture::takeCalls();
        connect(connector.get(), &Connector::endpointChanged, this,
                [&](const QString &e) { signalLog.append(QStringLiteral("endpoint ") + e); });
        connect(connector.get(), &Connector::stateChanged, this, [&](Connector::State s) {
            signalLog.append(QStringLiteral("state ") + QString::fromLatin1(QMetaEnum::fromType<Connector::State>().valueToKey(s)));
        });
        JvmFixture::setMissingDistributors(QStringLiteral("test-distributor"));
        if (when == QLatin1String("unregister")) {
            connector->unregisterClient();
        } else {
            connector->setVapidPublicKey(VapidKey); // renews: unregister, then register
        }
        QCOMPARE(JvmFixture::takeCalls(), Calls{});
        QCOMPARE(signalLog, (QStringList{QStringLiteral("endpoint "), QStringLiteral("state NoDistributor")}));
    }
    QCOMPARE(LogRecorder::takeWarnings(), QStringList{warning});
    QCOMPARE(connector->state(), Connector::NoDistributor);
    QCOMPARE(connector->endpoint(), QString());
    QVERIFY(!QFile::exists(statePath()));
    QVERIFY(!answerTimer(*connector)->isActive());

    // Requests wait for a distributor, and the old token is not this
    // connector's any more.
    connector->registerClient(QStringLiteral("d"));
    QCOMPARE(JvmFixture::takeCalls(), Calls{});
    QSignalSpy received(connector.get(), &Connector::messageReceived);
    JvmFixture::message(Token, "late", QString());
    QCOMPARE(received.size(), 0);
}

void tst_Connector::chooserListsAndSaves()
{
    using Tidewire::DistributorChooser;
    JvmFixture::setUsableDistributors({QStringLiteral("io.example.ntfy"), QStringLiteral("ntfy"),
                                       QStringLiteral("org.example.nolabel"), QString()});
    DistributorChooser chooser;
    QCOMPARE(chooser.distributors(),
             (QStringList{QStringLiteral("io.example.ntfy"), QStringLiteral("org.example.nolabel")}));
    QCOMPARE(chooser.label(QStringLiteral("io.example.ntfy")), QStringLiteral("ntfy"));
    QCOMPARE(chooser.label(QStringLiteral("org.example.nolabel")), QStringLiteral("org.example.nolabel"));
    QCOMPARE(chooser.savedDistributor(), QString());

    QSignalSpy changed(&chooser, &DistributorChooser::savedDistributorChanged);
    QVERIFY(chooser.saveDistributor(QStringLiteral("io.example.ntfy")));
    QCOMPARE(chooser.savedDistributor(), QStringLiteral("io.example.ntfy"));
    QVERIFY(chooser.saveDistributor(QStringLiteral("io.example.ntfy"))); // no change
    QVERIFY(changed.wait());
    QCoreApplication::processEvents();
    QCOMPARE(changed.size(), 1);

    // Only a distributor that can be used here is saved.
    QVERIFY(!chooser.saveDistributor(QStringLiteral("org.example.uninstalled")));
    QVERIFY(!chooser.saveDistributor(QString()));
    QCOMPARE(LogRecorder::takeWarnings(),
             (QStringList{LogRecorder::client(QStringLiteral("Not saving \"org.example.uninstalled\": it is not a "
                                                             "UnifiedPush distributor that can be used here")),
                          LogRecorder::client(QStringLiteral("Not saving an empty name: it is not a UnifiedPush "
                                                             "distributor that can be used here"))}));
    QCOMPARE(chooser.savedDistributor(), QStringLiteral("io.example.ntfy"));

    chooser.forgetDistributor();
    QCOMPARE(chooser.savedDistributor(), QString());
    QVERIFY(changed.wait());
    QCOMPARE(changed.size(), 2);
    QCOMPARE(JvmFixture::takeCalls(),
             (Calls{{QStringLiteral("saveDistributor"), QStringLiteral("io.example.ntfy")},
                    {QStringLiteral("forgetDistributor")}}));
}

// The user picks another distributor while the application runs: every
// live registration moves, with a new token, and is told.
void tst_Connector::chooserMovesConnectors()
{
    using Tidewire::DistributorChooser;
    auto a = makeRegisteredConnector(QStringLiteral("a"), Token);
    auto b = makeConnector(QStringLiteral("b")); // not registered
    JvmFixture::takeCalls();
    JvmFixture::takeRoutedCalls();
    LogRecorder::takeWarnings();
    JvmFixture::setUsableDistributors({QStringLiteral("test-distributor"), QStringLiteral("Test"),
                                       QStringLiteral("other.distributor"), QStringLiteral("Other")});
    QSignalSpy aEndpoint(a.get(), &Connector::endpointChanged);
    QSignalSpy bState(b.get(), &Connector::stateChanged);

    DistributorChooser chooser;
    QVERIFY(chooser.saveDistributor(QStringLiteral("other.distributor")));
    const QList<QStringList> routed = JvmFixture::takeRoutedCalls();
    QCOMPARE(routed.size(), 2);
    QCOMPARE(routed.at(0), (QStringList{QStringLiteral("test-distributor"), QStringLiteral("unregister"), Token}));
    QCOMPARE(routed.at(1).mid(0, 2), (QStringList{QStringLiteral("other.distributor"), QStringLiteral("register")}));
    const QString newToken = routed.at(1).at(2);
    QVERIFY(newToken != Token);
    QCOMPARE(aEndpoint.size(), 1);
    QCOMPARE(aEndpoint.at(0).at(0).toString(), QString());
    QCOMPARE(a->state(), Connector::Registering);
    QCOMPARE(b->state(), Connector::Unregistered);
    QCOMPARE(bState.size(), 0);

    // The new registration is the new distributor's; what the old one still
    // sends is not taken.
    JvmFixture::newEndpoint(Token, QStringLiteral("https://old.example/late"));
    LogRecorder::takeWarnings();
    QCOMPARE(a->endpoint(), QString());
    JvmFixture::newEndpoint(newToken, QStringLiteral("https://other.example/e"));
    LogRecorder::takeWarnings();
    QCOMPARE(a->state(), Connector::Registered);
    QCOMPARE(readState(QStringLiteral("a")).value(QStringLiteral("Distributor")).toString(),
             QStringLiteral("other.distributor"));

    // b registers with the distributor it now uses.
    b->registerClient(QStringLiteral("d"));
    const QList<QStringList> bRouted = JvmFixture::takeRoutedCalls();
    QCOMPARE(bRouted.size(), 1);
    QCOMPARE(bRouted.at(0).mid(0, 2), (QStringList{QStringLiteral("other.distributor"), QStringLiteral("register")}));

    // Saving the distributor in use moves nothing.
    JvmFixture::takeCalls();
    QVERIFY(chooser.saveDistributor(QStringLiteral("other.distributor")));
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{});
}

// The distributor of a registration was uninstalled: the connector waits in
// NoDistributor until the user chooses, then registers at once.
void tst_Connector::chooserAfterRemoval()
{
    using Tidewire::DistributorChooser;
    auto connector = makeRegisteredConnector();
    JvmFixture::setMissingDistributors(QStringLiteral("test-distributor"));
    connector->unregisterClient();
    connector->registerClient(QStringLiteral("again"));
    QCOMPARE(connector->state(), Connector::NoDistributor);
    LogRecorder::takeWarnings();
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{});
    JvmFixture::takeRoutedCalls();

    JvmFixture::setUsableDistributors({QStringLiteral("other.distributor"), QStringLiteral("Other")});
    QSignalSpy stateChanged(connector.get(), &Connector::stateChanged);
    DistributorChooser chooser;
    QVERIFY(chooser.saveDistributor(QStringLiteral("other.distributor")));
    const QList<QStringList> routed = JvmFixture::takeRoutedCalls();
    QCOMPARE(routed.size(), 1);
    QCOMPARE(routed.at(0).mid(0, 2), (QStringList{QStringLiteral("other.distributor"), QStringLiteral("register")}));
    QVERIFY(routed.at(0).at(2) != Token);
    QCOMPARE(routed.at(0).at(3), QStringLiteral("again"));
    QCOMPARE(stateChanged.size(), 2);
    QCOMPARE(stateChanged.at(0).at(0).value<Connector::State>(), Connector::Unregistered);
    QCOMPARE(stateChanged.at(1).at(0).value<Connector::State>(), Connector::Registering);
}

void tst_Connector::chooserLink_data()
{
    QTest::addColumn<int>("javaResult");
    QTest::addColumn<QString>("javaDistributor");
    QTest::addColumn<Tidewire::DistributorChooser::LinkResult>("result");
    QTest::addColumn<QString>("distributor");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("warning"); // empty: none
    using Tidewire::DistributorChooser;
    QTest::newRow("chosen") << 0 << "other.distributor" << DistributorChooser::Chosen
                            << "other.distributor" << "other.distributor" << QString();
    QTest::newRow("canceled") << 1 << QString() << DistributorChooser::Canceled << QString() << QString()
                              << QString();
    QTest::newRow("no handler") << 2 << QString() << DistributorChooser::Unavailable << QString() << QString()
                                << QString();
    QTest::newRow("chosen without a name") << 0 << QString() << DistributorChooser::Unavailable << QString()
                                           << QString() << QString();
    // Whatever reported it, a package that was not offered is not saved.
    QTest::newRow("chosen, not offered")
        << 0 << "com.example.notes" << DistributorChooser::Unavailable << QString() << QString()
        << "Ignoring the distributor link's choice \"com.example.notes\": it is not a UnifiedPush distributor "
           "that can be used here";
}

void tst_Connector::chooserLink()
{
    using Tidewire::DistributorChooser;
    QFETCH(int, javaResult);
    QFETCH(QString, javaDistributor);
    QFETCH(DistributorChooser::LinkResult, result);
    QFETCH(QString, distributor);
    QFETCH(QString, saved);
    QFETCH(QString, warning);
    JvmFixture::setUsableDistributors({QStringLiteral("test-distributor"), QStringLiteral("Test"),
                                       QStringLiteral("other.distributor"), QStringLiteral("Other")});
    Connector connector(Service);
    JvmFixture::takeCalls();
    DistributorChooser chooser;
    DistributorChooser second; // every chooser hears the result
    QSignalSpy finished(&chooser, &DistributorChooser::linkFinished);
    QSignalSpy secondFinished(&second, &DistributorChooser::linkFinished);
    chooser.chooseByLink();
    QCOMPARE(JvmFixture::takeCalls(), Calls{{QStringLiteral("startLink")}});

    JvmFixture::finishLink(javaResult, javaDistributor);
    QVERIFY(finished.wait());
    QTRY_COMPARE(secondFinished.size(), 1);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(LogRecorder::takeWarnings(),
             warning.isEmpty() ? QStringList{} : QStringList{LogRecorder::client(warning)});
    QCOMPARE(finished.at(0).at(0).value<DistributorChooser::LinkResult>(), result);
    QCOMPARE(finished.at(0).at(1).toString(), distributor);
    QCOMPARE(chooser.savedDistributor(), saved);
    // The chosen one is saved once, and the connector uses it.
    const Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.count({QStringLiteral("saveDistributor"), QStringLiteral("other.distributor")}),
             saved.isEmpty() ? 0 : 1);
    connector.registerClient(QStringLiteral("d"));
    const QList<QStringList> routed = JvmFixture::takeRoutedCalls();
    QCOMPARE(routed.size(), 1);
    QCOMPARE(routed.at(0).at(0), saved.isEmpty() ? QStringLiteral("test-distributor") : saved);
}

// The chooser on the application's thread, the connector on a worker: the
// move and the link's result each run on the thread of their object.
void tst_Connector::chooserAndConnectorOnAnotherThread()
{
    using Tidewire::DistributorChooser;
    auto connector = makeRegisteredConnector();
    JvmFixture::takeRoutedCalls();
    JvmFixture::setUsableDistributors({QStringLiteral("test-distributor"), QStringLiteral("Test"),
                                       QStringLiteral("other.distributor"), QStringLiteral("Other")});
    QThread worker;
    worker.start();
    const auto stop = qScopeGuard([&] {
        worker.quit();
        worker.wait();
    });
    connector->moveToThread(&worker);
    QMutex mutex;
    QList<QThread *> threads;
    connect(connector.get(), &Connector::endpointChanged, connector.get(),
            [&] {
                const QMutexLocker lock(&mutex);
                threads.append(QThread::currentThread());
            },
            Qt::DirectConnection);

    DistributorChooser chooser;
    QSignalSpy finished(&chooser, &DistributorChooser::linkFinished);
    JvmFixture::finishLink(0, QStringLiteral("other.distributor"));
    QVERIFY(finished.wait());
    QCOMPARE(finished.at(0).at(0).value<DistributorChooser::LinkResult>(), DistributorChooser::Chosen);
    QList<QStringList> routed;
    QTRY_COMPARE((routed += JvmFixture::takeRoutedCalls()).size(), 2);
    QCOMPARE(routed.at(0), (QStringList{QStringLiteral("test-distributor"), QStringLiteral("unregister"), Token}));
    QCOMPARE(routed.at(1).mid(0, 2), (QStringList{QStringLiteral("other.distributor"), QStringLiteral("register")}));
    {
        const QMutexLocker lock(&mutex);
        QCOMPARE(threads, QList<QThread *>{&worker});
    }
    const QPointer<Connector> alive(connector.get());
    QMetaObject::invokeMethod(connector.release(), &QObject::deleteLater);
    QTRY_VERIFY(!alive);
}

// A name from elsewhere is quoted in a warning as paths are: a line break
// cannot forge a second line, and a huge name is cut short.
void tst_Connector::distributorNamesInTheLog()
{
    Tidewire::DistributorChooser chooser;
    QVERIFY(!chooser.saveDistributor(QStringLiteral("evil\norg.veltro.tidewire.client: forged")));
    QVERIFY(!chooser.saveDistributor(QString(100000, u'x')));
    const QStringList warnings = LogRecorder::takeWarnings();
    QCOMPARE(warnings.size(), 2);
    QCOMPARE(warnings.at(0), LogRecorder::client(QStringLiteral(
                                 "Not saving \"evil\\norg.veltro.tidewire.client: forged\": it is not a "
                                 "UnifiedPush distributor that can be used here")));
    QVERIFY2(warnings.at(1).size() < 400, qPrintable(warnings.at(1).left(400)));
    QVERIFY2(warnings.at(1).contains(QLatin1String("\"... (100000 characters): it is not")),
             qPrintable(warnings.at(1)));
}

void tst_Connector::storedDistributorIsNoDistributor_data()
{
    QTest::addColumn<bool>("chosen"); // a distributor is chosen now; else none is
    QTest::newRow("another one chosen") << true;
    QTest::newRow("none chosen") << false;
}

// The state file names an installed package that is not a distributor
// (edited, or the package no longer offers UnifiedPush): the token, the
// registration's credential, is sent to no such package.
void tst_Connector::storedDistributorIsNoDistributor()
{
    QFETCH(bool, chosen);
    StoredState stored = rfcState(Token);
    stored.endpoint = QStringLiteral("https://push.example/e");
    writeState(stored);
    {
        QSettings settings(statePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Client/Distributor"), QStringLiteral("com.example.notes"));
    }
    if (!chosen)
        JvmFixture::setSelectedDistributor(QString());
    Connector connector(Service);
    const QList<QStringList> routed = JvmFixture::takeRoutedCalls();
    for (const QStringList &call : routed)
        QVERIFY2(!call.contains(Token), qPrintable(call.join(QLatin1Char(' '))));
    if (chosen) {
        // Forgotten as after a move, and made anew at the chosen one.
        QCOMPARE(routed.size(), 1);
        QCOMPARE(routed.at(0).mid(0, 2), (QStringList{QStringLiteral("test-distributor"), QStringLiteral("register")}));
        QCOMPARE(connector.state(), Connector::Registering);
        QCOMPARE(LogRecorder::takeWarnings(), QStringList{});
    } else {
        QCOMPARE(routed, QList<QStringList>{});
        QCOMPARE(connector.state(), Connector::NoDistributor);
        QCOMPARE(LogRecorder::takeWarnings(),
                 QStringList{LogRecorder::client(QStringLiteral(
                     "The UnifiedPush distributor \"com.example.notes\" cannot be used as a UnifiedPush "
                     "distributor: the registration is gone"))});
    }
    QCOMPARE(connector.endpoint(), QString());
}

void tst_Connector::stateFileEntries()
{
    writeState(tokenOnly(Token));
    Connector connector(Service);
    QVERIFY(QFile::remove(statePath()));
    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/e"));
    // Without a key set: the six entries that are not keys. A file written
    // before the distributor was recorded had no "Distributor": its
    // registration became the chosen distributor's.
    QCOMPARE(readState().keys(),
             (QStringList{QStringLiteral("Description"), QStringLiteral("Distributor"), QStringLiteral("Endpoint"),
                          QStringLiteral("Token"), QStringLiteral("VapidPublicKey"), QStringLiteral("VapidRequired")}));
    QCOMPARE(readState().value(QStringLiteral("Distributor")).toString(), QStringLiteral("test-distributor"));
    const QByteArray secret = connector.contentEncryptionAuthSecret(); // generates and writes
    QCOMPARE(readState().size(), 9);
    QCOMPARE(readState().value(QStringLiteral("contentEncryptionAuthSecret")).toByteArray(), secret);
}

void tst_Connector::stateFileRoundTrip_data()
{
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("privateKey");
    QTest::addColumn<QByteArray>("authSecret");
    QTest::newRow("RFC 8291 receiver") << RfcPublicKey << RfcPrivateKey << RfcAuthSecret;
    // A scalar whose first octet is zero is stored in 31 octets; these
    // octets hold every value that INI escaping has to care about.
    QByteArray binary;
    for (int i = 1; i < 32; ++i)
        binary.append(char(i * 8 - 1));
    QTest::newRow("short private key, odd octets")
        << WebPushTest::p256PublicKey(binary) << binary
        << QByteArray("\x00\n\r=;\"\\[]@ \x7f\xff#,", 16);
}

void tst_Connector::stateFileRoundTrip()
{
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, privateKey);
    QFETCH(QByteArray, authSecret);
    StoredState state = tokenOnly(Token);
    state.description = QStringLiteral("Description with = ; and \"quotes\"");
    state.vapidPublicKey = VapidKey;
    state.publicKey = publicKey;
    state.privateKey = privateKey;
    state.authSecret = authSecret;
    writeState(state);
    {
        Connector connector(Service);
        QCOMPARE(connector.contentEncryptionPublicKey(), publicKey); // loaded, not regenerated
        QCOMPARE(connector.contentEncryptionAuthSecret(), authSecret);
        QCOMPARE(connector.vapidPublicKey(), state.vapidPublicKey);
        QFile::remove(statePath());
        JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/e")); // writes
    }
    const QVariantMap stored = readState();
    QCOMPARE(stored.value(QStringLiteral("ContentEncryptionPublicKey")).toByteArray(), publicKey);
    QCOMPARE(stored.value(QStringLiteral("ContentEncryptionPrivateKey")).toByteArray(), privateKey);
    QCOMPARE(stored.value(QStringLiteral("contentEncryptionAuthSecret")).toByteArray(), authSecret);
    QCOMPARE(stored.value(QStringLiteral("Description")).toString(), state.description);
    QCOMPARE(stored.value(QStringLiteral("VapidRequired")).toString(), QStringLiteral("false"));
}

void tst_Connector::stateFileWithCapitalisedAuthSecret()
{
    StoredState state = rfcState(Token);
    state.authSecretKey = QStringLiteral("ContentEncryptionAuthSecret");
    writeState(state);
    Connector connector(Service);
    QCOMPARE(LogRecorder::takeWarnings(),
             QStringList{LogRecorder::client(
                 QStringLiteral("The client state file \"%1\" holds content keys that do not form a key "
                                "pair: ignoring them").arg(statePath()))});
    QVERIFY(connector.contentEncryptionPublicKey() != RfcPublicKey); // generated anew
}

void tst_Connector::storedKeysThatDoNotFormAPair_data()
{
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("privateKey");
    QTest::addColumn<QByteArray>("authSecret");
    QByteArray offCurve = RfcPublicKey;
    offCurve[64] = char(offCurve[64] ^ 1);
    QTest::newRow("public key of 64 octets") << RfcPublicKey.left(64) << RfcPrivateKey << RfcAuthSecret;
    QTest::newRow("public key off the curve") << offCurve << RfcPrivateKey << RfcAuthSecret;
    QTest::newRow("private key of another pair") << RfcPublicKey << QByteArray(32, '\x07') << RfcAuthSecret;
    QTest::newRow("auth secret of 15 octets") << RfcPublicKey << RfcPrivateKey << RfcAuthSecret.left(15);
}

void tst_Connector::storedKeysThatDoNotFormAPair()
{
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, privateKey);
    QFETCH(QByteArray, authSecret);
    StoredState state = rfcState(Token);
    state.publicKey = publicKey;
    state.privateKey = privateKey;
    state.authSecret = authSecret;
    writeState(state);

    Connector connector(Service);
    QCOMPARE(LogRecorder::takeWarnings(),
             QStringList{LogRecorder::client(
                 QStringLiteral("The client state file \"%1\" holds content keys that do not form a key "
                                "pair: ignoring them").arg(statePath()))});
    QCOMPARE(connector.state(), Connector::Registering); // the registration itself is kept
    QSignalSpy received(&connector, &Connector::messageReceived);
    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/e")); // writes, keys untouched
    QCOMPARE(readState().value(QStringLiteral("ContentEncryptionPublicKey")).toByteArray(), publicKey);
    JvmFixture::message(Token, RfcBody, QString());
    QCOMPARE(received.at(0).at(0).toByteArray(), RfcBody); // no keys: as received

    // Asked for, a new set is made and written over all three entries.
    const QByteArray fresh = connector.contentEncryptionPublicKey();
    QCOMPARE(fresh.size(), 65);
    QVERIFY(fresh != RfcPublicKey);
    const QVariantMap stored = readState();
    QCOMPARE(stored.value(QStringLiteral("ContentEncryptionPublicKey")).toByteArray(), fresh);
    QVERIFY(stored.value(QStringLiteral("ContentEncryptionPrivateKey")).toByteArray() != privateKey);
    QCOMPARE(stored.value(QStringLiteral("contentEncryptionAuthSecret")).toByteArray(),
             connector.contentEncryptionAuthSecret());
}

void tst_Connector::removeState()
{
    auto connector = makeRegisteredConnector();
    const QByteArray key = connector->contentEncryptionPublicKey();
    QVERIFY(QFile::exists(statePath()));
    connector->removeState();
    QVERIFY(!QFile::exists(statePath()));
    QCOMPARE(connector->state(), Connector::Registered);
    QCOMPARE(connector->endpoint(), QStringLiteral("https://push.example/m/chat"));
    QCOMPARE(connector->contentEncryptionPublicKey(), key);
    QVERIFY(!QFile::exists(statePath())); // the keys were there: nothing written

    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/e"));
    QCOMPARE(readState().size(), 9);
    QCOMPARE(readState().value(QStringLiteral("Token")).toString(), Token);
}

void tst_Connector::stateFileIsPrivate()
{
    Connector connector(Service);
    connector.contentEncryptionPublicKey();
    QCOMPARE(fileMode(statePath()), 0600);

    // A file that was made readable by others is taken back on the next write.
    QVERIFY(QFile::setPermissions(statePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    JvmFixture::newEndpoint(QString(), QStringLiteral("https://push.example/e")); // token is empty
    QCOMPARE(fileMode(statePath()), 0600);
}

void tst_Connector::stateFileThatIsNotOurs_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("what"); // what is put at the state file's path
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("config"); // a folder in the configuration folder's path; empty: none
    const QString link = QStringLiteral("is a symbolic link");
    QTest::newRow("dangling link") << Service << QStringLiteral("dangling link") << link << QString();
    QTest::newRow("link to a file") << Service << QStringLiteral("link to a file") << link << QString();
    QTest::newRow("folder") << Service << QStringLiteral("folder") << QStringLiteral("is not a regular file")
                            << QString();
    QTest::newRow("another user's file") << Service << QStringLiteral("another user's file")
                                         << QStringLiteral("belongs to another user") << QString();
    // A path in a warning is quoted, a line break in it escaped: one line.
    // (Service names with one are refused; a configuration folder may have it.)
    QTest::newRow("folder, with a line break in its path")
        << Service << QStringLiteral("folder") << QStringLiteral("is not a regular file")
        << QStringLiteral("line\nfaked: break");
    // A link in any folder of the path below the configuration folder leads
    // elsewhere as surely as one at its end.
    const QString throughLink = QStringLiteral("is reached through a symbolic link");
    QTest::newRow("linked folder, first step")
        << QStringLiteral("linkdir/victim") << QStringLiteral("linked folder") << throughLink << QString();
    QTest::newRow("linked folder, middle step")
        << QStringLiteral("app/linkdir/victim") << QStringLiteral("linked folder") << throughLink << QString();
}

// Key material never goes through a link, nor to anything but this user's
// own regular file: the connector says so and keeps its keys in memory.
void tst_Connector::stateFileThatIsNotOurs()
{
    QFETCH(QString, service);
    QFETCH(QString, what);
    QFETCH(QString, warning);
    QFETCH(QString, config);
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    const auto restoreConfig = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", savedConfig); });
    QTemporaryDir configParent;
    if (!config.isEmpty())
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configParent.filePath(config)));
    const QString path = statePath(service);
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("victim"));
    const QString linkedFolder = QFileInfo(path).path();
    if (what == QLatin1String("linked folder")) {
        QVERIFY(QDir().mkpath(QFileInfo(linkedFolder).path()));
        QVERIFY(QFile::link(elsewhere.path(), linkedFolder));
    }
    if (what == QLatin1String("dangling link") || what == QLatin1String("link to a file")
        || what == QLatin1String("linked folder")) {
        if (what != QLatin1String("dangling link")) {
            QFile victim(target);
            QVERIFY(victim.open(QIODevice::WriteOnly));
            victim.write("the victim's own\n");
            victim.close();
            QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        }
        if (what != QLatin1String("linked folder"))
            QVERIFY(QFile::link(target, path));
    } else if (what == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                | QFile::ReadOther | QFile::ExeOther));
    } else {
        if (::geteuid() != 0)
            QSKIP("Giving a file to another user needs root");
        QFile foreign(path);
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.close();
        QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    }
    const auto cleanup = qScopeGuard([&] {
        if (what == QLatin1String("linked folder")) {
            QFile::remove(linkedFolder);
            QDir(statePath(service.section(QLatin1Char('/'), 0, 0))).removeRecursively();
        } else if (!QFile::remove(path)) {
            QDir(path).removeRecursively();
        }
    });
    const QFileInfo before(path);
    const int modeBefore = what == QLatin1String("folder") ? fileMode(path) : 0;

    {
        Connector connector(service);
        JvmFixture::takeCalls();
        const QByteArray key = connector.contentEncryptionPublicKey();
        QCOMPARE(key.size(), 65);
        JvmFixture::newEndpoint(QString(), QStringLiteral("https://push.example/e"));
        QCOMPARE(connector.contentEncryptionPublicKey(), key); // kept in memory
        if (what == QLatin1String("linked folder"))
            connector.removeState(); // nor removes what the link leads to
        const QString expected = LogRecorder::client(
            QStringLiteral("The client state file \"%1\" %2: not writing the keys to it")
                .arg(QString(path).replace(QLatin1Char('\n'), QLatin1String("\\n")), warning));
        const QStringList warnings = LogRecorder::takeWarnings();
        QVERIFY2(!warnings.isEmpty(), "no warning");
        for (const QString &line : warnings)
            QCOMPARE(line, expected);
    }

    // Nothing was written where the path leads, and nothing was changed.
    if (what == QLatin1String("dangling link")) {
        QVERIFY(!QFileInfo::exists(target));
    } else if (what == QLatin1String("link to a file") || what == QLatin1String("linked folder")) {
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::ReadOnly));
        QCOMPARE(victim.readAll(), QByteArray("the victim's own\n"));
        QCOMPARE(fileMode(target), 0604);
    } else if (what == QLatin1String("folder")) {
        QCOMPARE(fileMode(path), modeBefore);
    } else {
        QCOMPARE(QFileInfo(path).size(), 0);
        QCOMPARE(QFileInfo(path).ownerId(), 65534u);
    }
    QCOMPARE(QFileInfo(path).isSymLink(), before.isSymLink());
}

void tst_Connector::damagedStateFile_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("vapidRequired");
    QTest::addColumn<QString>("warning"); // empty: none
    const QString nothingUsable = QStringLiteral("holds no usable registration");
    const QString noPair = QStringLiteral("holds content keys that do not form a key pair: ignoring them");
    QTest::newRow("empty") << QByteArray() << QString() << false << nothingUsable;
    QTest::newRow("binary garbage") << QByteArray("\x00\xff\xfe[Cli\x01" "ent]\n=\n", 16) << QString() << false
                                    << nothingUsable;
    QTest::newRow("cut short in a flag") << QByteArray("[Client]\nToken=abc\nVapidRequired=tr")
                                         << QStringLiteral("abc") << true << QString();
    QTest::newRow("cut short in the keys")
        << QByteArray("[Client]\nToken=abc\nContentEncryptionPublicKey=@ByteArray(\\x4\\x25q\\xb2)\n"
                      "ContentEncryptionPrivateKey=@ByteArray(\\xab")
        << QStringLiteral("abc") << false << noPair;
    QTest::newRow("mistyped") << QByteArray("[Client]\nToken=@ByteArray(xyz)\nVapidRequired=@Variant(\\0\\0)\n"
                                            "ContentEncryptionPublicKey=notbytes\nContentEncryptionPrivateKey=1\n"
                                            "contentEncryptionAuthSecret=@Invalid()\n")
                              << QStringLiteral("xyz") << false << noPair;
    QTest::newRow("other section") << QByteArray("[General]\nToken=abc\n") << QString() << false << nothingUsable;
}

void tst_Connector::damagedStateFile()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, token);
    QFETCH(bool, vapidRequired);
    QFETCH(QString, warning);
    QFile file(statePath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();

    Connector connector(Service);
    const QStringList warnings = warning.isEmpty()
        ? QStringList{}
        : QStringList{LogRecorder::client(QStringLiteral("The client state file \"%1\" %2").arg(statePath(), warning))};
    QCOMPARE(LogRecorder::takeWarnings(), warnings);
    QCOMPARE(connector.vapidPublicKeyRequired(), vapidRequired);
    const Calls calls = JvmFixture::takeCommandCalls();
    if (token.isEmpty() || vapidRequired)
        QCOMPARE(calls, Calls{});
    else
        QCOMPARE(calls, Calls{registerCall(token)});
    QCOMPARE(connector.contentEncryptionPublicKey().size(), 65);
}

void tst_Connector::unwritableConfigFolder()
{
    // A configuration folder below a regular file can be neither made nor
    // written, whatever the privileges.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    QTemporaryDir parent;
    QFile blocker(parent.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString folder = blocker.fileName() + QStringLiteral("/config");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder));
    const auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", saved); });

    Connector connector(Service);
    JvmFixture::takeCalls();
    const QByteArray key = connector.contentEncryptionPublicKey();
    QCOMPARE(key.size(), 65);
    connector.registerClient(QStringLiteral("d"));
    const Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    JvmFixture::newEndpoint(calls.at(0).at(1), QStringLiteral("https://push.example/e"));
    QCOMPARE(connector.state(), Connector::Registered);
    QCOMPARE(connector.contentEncryptionPublicKey(), key); // kept in memory
    const QString failure = LogRecorder::client(
        QStringLiteral("Failed to write the client state file \"%1\"").arg(folder + QStringLiteral("/tidewire-chat")));
    QCOMPARE(LogRecorder::takeWarnings(), (QStringList{failure, failure}));
}

void tst_Connector::configFolderChangesUnderneath_data()
{
    QTest::addColumn<bool>("directoryInPlace"); // else the whole folder vanishes
    QTest::newRow("folder vanished") << false;
    QTest::newRow("state file replaced by a folder") << true;
}

// The folder is changed behind a registered connector's back: it carries
// on with what it holds in memory, and writes again where it can.
void tst_Connector::configFolderChangesUnderneath()
{
    QFETCH(bool, directoryInPlace);
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    QTemporaryDir parent;
    const QString folder = parent.filePath(QStringLiteral("config"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder));
    const auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", saved); });

    auto connector = makeRegisteredConnector();
    QVERIFY(QDir(folder).removeRecursively());
    if (directoryInPlace)
        QVERIFY(QDir().mkpath(statePath()));
    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/again"));
    QCOMPARE(connector->state(), Connector::Registered);
    QCOMPARE(connector->contentEncryptionPublicKey(), RfcPublicKey);
    if (directoryInPlace) {
        QCOMPARE(LogRecorder::takeWarnings(),
                 QStringList{LogRecorder::client(
                     QStringLiteral("The client state file \"%1\" is not a regular file: not writing the keys to it")
                         .arg(statePath()))});
        QVERIFY(QFileInfo(statePath()).isDir());
    } else {
        QCOMPARE(readState().value(QStringLiteral("Endpoint")).toString(), QStringLiteral("https://push.example/again"));
        QCOMPARE(readState().value(QStringLiteral("ContentEncryptionPublicKey")).toByteArray(), RfcPublicKey);
        QCOMPARE(fileMode(statePath()), 0600);
    }
}

// A connector claims its token from its event loop, once the application
// has connected its slots, and then asks for the events kept for it; it lets
// the token go when the token goes, claims a new one from the event loop
// again, and its claim ends with it. The Java side hands a token's events
// over only while it is claimed, and keeps them otherwise.
void tst_Connector::claimsFollowTheToken()
{
    writeState(rfcState(Token));
    auto connector = makeConnector();
    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/e"));
    JvmFixture::takeCalls();
    QVERIFY(!JvmFixture::claims(Token));
    QCOMPARE(JvmFixture::takeStoredEventRequests(), Calls{});
    QCoreApplication::processEvents();
    QVERIFY(JvmFixture::claims(Token));
    QVERIFY(!JvmFixture::claims(OtherToken));
    QVERIFY(!JvmFixture::claims(QString()));
    QCOMPARE(JvmFixture::takeStoredEventRequests(), (Calls{{Token, QStringLiteral("main")}}));

    connector->unregisterClient();
    JvmFixture::unregistered(Token);
    QCOMPARE(connector->state(), Connector::Unregistered);
    QVERIFY(!JvmFixture::claims(Token));

    connector->registerClient(QStringLiteral("again"));
    const QString newToken = JvmFixture::takeCommandCalls().value(1).value(1);
    QVERIFY(!newToken.isEmpty() && newToken != Token);
    QVERIFY(!JvmFixture::claims(newToken));
    QCoreApplication::processEvents();
    QVERIFY(JvmFixture::claims(newToken));
    QCOMPARE(JvmFixture::takeStoredEventRequests(), (Calls{{newToken, QStringLiteral("main")}}));

    connector.reset();
    QVERIFY(!JvmFixture::claims(newToken));
    QCoreApplication::processEvents();
    QCOMPARE(JvmFixture::takeStoredEventRequests(), Calls{});
    LogRecorder::takeWarnings();
}

void tst_Connector::callbacksFromJavaThread()
{
    writeState(rfcState(Token));
    Connector connector(Service);
    JvmFixture::takeCalls();

    QStringList seen;
    QList<QThread *> threads;
    connect(&connector, &Connector::endpointChanged, this, [&](const QString &endpoint) {
        seen << QStringLiteral("endpoint ") + endpoint;
        threads << QThread::currentThread();
    });
    connect(&connector, &Connector::messageReceived, this, [&](const QByteArray &message) {
        seen << QStringLiteral("message ") + QString::fromLatin1(message);
        threads << QThread::currentThread();
    });
    connect(&connector, &Connector::stateChanged, this, [&](Connector::State state) {
        seen << QStringLiteral("state %1").arg(state);
        threads << QThread::currentThread();
    });
    JvmFixture::fireOnJavaThread({
        {QStringLiteral("newEndpoint"), Token, QStringLiteral("https://push.example/1"), {}},
        {QStringLiteral("message"), Token, QStringLiteral("m1"), RfcBody},
        {QStringLiteral("message"), Token, QString(), "raw"},
        {QStringLiteral("unregistered"), Token, QString(), {}},
    });
    QCOMPARE(seen, QStringList{}); // nothing ran on the Java thread
    QTRY_COMPARE(seen.size(), 6);
    QCOMPARE(seen, (QStringList{QStringLiteral("endpoint https://push.example/1"), QStringLiteral("state 2"),
                                QStringLiteral("message ") + QString::fromLatin1(RfcPlaintext),
                                QStringLiteral("message raw"), QStringLiteral("endpoint "),
                                QStringLiteral("state 0")}));
    for (QThread *thread : std::as_const(threads))
        QCOMPARE(thread, QThread::currentThread());
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("acknowledge"), Token, QStringLiteral("m1")}}));
    LogRecorder::takeWarnings(); // "raw" does not decrypt
}

// A thread that the JVM does not know is attached for the call and detached
// when it ends; a thread left attached would make DestroyJavaVM hang at the
// end of this test program.
void tst_Connector::callsFromThreadUnknownToJvm()
{
    std::unique_ptr<QThread> thread(QThread::create([] {
        Connector connector(QStringLiteral("worker"));
        connector.registerClient(QStringLiteral("from a worker"));
    }));
    thread->start();
    QVERIFY(thread->wait(60000));
    const Calls calls = JvmFixture::takeCommandCalls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0).at(2), QStringLiteral("from a worker"));
}

// A connector that lives on another thread gets every callback there, in
// order, whichever thread makes it; its acknowledgements go out from there.
void tst_Connector::connectorOnWorkerThread()
{
    writeState(rfcState(Token));
    auto connector = std::make_unique<Connector>(Service);
    JvmFixture::takeCalls();
    QThread worker;
    worker.start();
    const auto stop = qScopeGuard([&] {
        worker.quit();
        worker.wait();
    });
    // Its claim, queued when it was made, moves with it.
    connector->moveToThread(&worker);
    Calls requests;
    QTRY_COMPARE((requests += JvmFixture::takeStoredEventRequests()).size(), 1);
    QCOMPARE(requests, (Calls{{Token, QStringLiteral("tidewire")}}));

    QMutex mutex;
    QStringList seen;
    QList<QThread *> threads;
    const auto record = [&](const QString &what) {
        const QMutexLocker lock(&mutex);
        seen.append(what);
        threads.append(QThread::currentThread());
    };
    connect(connector.get(), &Connector::endpointChanged, connector.get(),
            [&](const QString &endpoint) { record(QStringLiteral("endpoint ") + endpoint); },
            Qt::DirectConnection);
    connect(connector.get(), &Connector::messageReceived, connector.get(),
            [&](const QByteArray &message) { record(QStringLiteral("message ") + QString::fromLatin1(message)); },
            Qt::DirectConnection);

    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/w")); // from this thread
    JvmFixture::fireOnJavaThread({{QStringLiteral("message"), Token, QStringLiteral("m1"), RfcBody}});
    JvmFixture::message(Token, RfcBody, QStringLiteral("m2"));
    const auto count = [&] {
        const QMutexLocker lock(&mutex);
        return seen.size();
    };
    QTRY_COMPARE(count(), 3);
    {
        const QMutexLocker lock(&mutex);
        const QString text = QStringLiteral("message ") + QString::fromLatin1(RfcPlaintext);
        QCOMPARE(seen, (QStringList{QStringLiteral("endpoint https://push.example/w"), text, text}));
        for (QThread *thread : std::as_const(threads))
            QCOMPARE(thread, &worker);
    }
    Calls acknowledged;
    QTRY_COMPARE((acknowledged += JvmFixture::takeCalls()).size(), 2);
    QCOMPARE(acknowledged, (Calls{{QStringLiteral("acknowledge"), Token, QStringLiteral("m1")},
                                  {QStringLiteral("acknowledge"), Token, QStringLiteral("m2")}}));

    // Destroyed on its own thread, it leaves the list; later callbacks pass it by.
    const QPointer<Connector> alive(connector.get());
    QMetaObject::invokeMethod(connector.release(), &QObject::deleteLater);
    QTRY_VERIFY(!alive);
    JvmFixture::message(Token, RfcBody, QStringLiteral("m3"));
    QCOMPARE(JvmFixture::takeCalls(), Calls{});
}

void tst_Connector::receiverDestroysConnectorDuringFanOut()
{
    auto first = std::make_unique<Connector>(QStringLiteral("first"));
    auto *second = new Connector(QStringLiteral("second"));
    auto third = std::make_unique<Connector>(QStringLiteral("third"));
    QPointer<Connector> secondAlive(second);
    // Should a check fail before a receiver below ran, no connector is left
    // behind for later tests, and no receiver refers to this function's
    // locals: a later fan-out would run it on a dead stack frame.
    const auto deleteSecond = qScopeGuard([&secondAlive] { delete secondAlive.data(); });
    QSignalSpy thirdReceived(third.get(), &Connector::messageReceived);
    // The first connector's receiver destroys the second before its turn.
    connect(first.get(), &Connector::messageReceived, this, [second] { delete second; });
    JvmFixture::takeCalls();
    JvmFixture::message(QString(), "for all without a token", QString());
    QVERIFY(!secondAlive);
    QCOMPARE(thirdReceived.size(), 1);

    // A receiver that destroys its own connector while it is emitting.
    auto *self = new Connector(QStringLiteral("self"));
    QPointer<Connector> selfAlive(self);
    const auto deleteSelf = qScopeGuard([&selfAlive] { delete selfAlive.data(); });
    connect(self, &Connector::endpointChanged, this, [self] { delete self; });
    JvmFixture::newEndpoint(QString(), QStringLiteral("https://push.example/x"));
    LogRecorder::takeWarnings();
    QCOMPARE(third->state(), Connector::Registered);
}

void tst_Connector::receiverCreatesConnectorDuringFanOut()
{
    Connector first(QStringLiteral("first"));
    std::unique_ptr<Connector> created;
    connect(&first, &Connector::messageReceived, this, [&] {
        if (!created)
            created = std::make_unique<Connector>(QStringLiteral("created"));
    });
    Connector last(QStringLiteral("last"));
    QSignalSpy lastReceived(&last, &Connector::messageReceived);
    JvmFixture::message(QString(), "x", QString());
    QVERIFY(created);
    QCOMPARE(lastReceived.size(), 1); // its place in the walk was kept
    QSignalSpy createdReceived(created.get(), &Connector::messageReceived);
    JvmFixture::message(QString(), "y", QString());
    QCOMPARE(createdReceived.size(), 1);
}

void tst_Connector::debugLinesHoldNoSecrets()
{
    QLoggingCategory::setFilterRules(QStringLiteral("org.veltro.tidewire.client.debug=true"));
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogRecorder::takeLines("org.veltro.tidewire.client");

    auto connector = makeRegisteredConnector();
    Connector other(QStringLiteral("other"));
    const QString endpoint = QStringLiteral("https://push.example/m/SecretEndpointId");
    JvmFixture::newEndpoint(Token, endpoint);
    JvmFixture::message(Token, RfcBody, QStringLiteral("id"));
    JvmFixture::registrationFailed(Token, QStringLiteral("NETWORK"));
    connector->unregisterClient();
    JvmFixture::unregistered(Token);

    const QStringList lines = LogRecorder::takeLines("org.veltro.tidewire.client");
    // Short prefixes tell registrations apart; neither credential shows in full.
    QVERIFY(lines.contains(QStringLiteral("onNewEndpoint \"{0000000...\" \"https://push.example/m/Secre...\"")));
    QVERIFY(lines.contains(QStringLiteral("Got new endpoint for a different token??")));
    QVERIFY(lines.contains(QStringLiteral("Removing \"%1\" true").arg(statePath())));
    QVERIFY(lines.contains(QStringLiteral("Selected distributor \"test-distributor\"")));
    QVERIFY(lines.contains(QStringLiteral("Unregistering")));
    const QString all = lines.join(QLatin1Char('\n'));
    QVERIFY2(!all.contains(QLatin1String("watermelon")), qPrintable(all));
    QVERIFY2(!all.contains(Token.mid(8)), qPrintable(all));
    QVERIFY2(!all.contains(QLatin1String("SecretEndpointId")), qPrintable(all));
    for (const QByteArray &secret : {RfcPrivateKey, RfcAuthSecret, RfcBody.mid(86, 20)}) {
        for (const QByteArray &form : {secret.toHex(), secret.toBase64(), secret.left(8)})
            QVERIFY2(!all.toLatin1().contains(form), qPrintable(all));
    }
}

void tst_Connector::textCrossesUnchanged()
{
    const QString text = QStringLiteral("caf\u00e9 \U0001F600 ") + QChar(0) + QStringLiteral(" end");
    // (The VAPID key is not free text: it is checked before it is sent.)
    Connector connector(Service);
    JvmFixture::takeCalls();
    connector.registerClient(text);
    const Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0).at(2), text);

    const QString token = calls.at(0).at(1);
    JvmFixture::newEndpoint(token, QStringLiteral("https://push.example/") + text);
    QCOMPARE(connector.endpoint(), QStringLiteral("https://push.example/") + text);
    JvmFixture::message(token, "x", text);
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("acknowledge"), token, text}}));

    // A stored token is text too, and matches only in full UTF-16.
    writeState(tokenOnly(text), QStringLiteral("texts"));
    Connector stored(QStringLiteral("texts"));
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{registerCall(text)});
    JvmFixture::newEndpoint(text, QStringLiteral("https://push.example/t"));
    LogRecorder::takeWarnings();
    QCOMPARE(stored.state(), Connector::Registered);
}

void tst_Connector::nullStringsFromJava()
{
    Connector connector(Service); // no token yet
    JvmFixture::takeCalls();
    QSignalSpy received(&connector, &Connector::messageReceived);
    JvmFixture::message(QString(), "body", QString());
    QCOMPARE(received.size(), 1);
    QCOMPARE(JvmFixture::takeCalls(), Calls{}); // no id: no acknowledgement
    JvmFixture::registrationFailed(QString(), QString());
    QCOMPARE(connector.state(), Connector::Error);
    JvmFixture::newEndpoint(QString(), QString());
    QCOMPARE(connector.state(), Connector::Registered);
    QCOMPARE(connector.endpoint(), QString());
}

// The limits the README gives: a few seconds for an unregistration, which
// the distributor app answers by itself if at all, a minute for a
// registration, which may need the distributor's server.
constexpr std::chrono::milliseconds UnregisterLimit{5000};
constexpr std::chrono::milliseconds RegisterLimit{60000};

// Steps as in commandQueue, and T: the limit passes (it must be running);
// X1: a late unregistration for the first token.
// Calls: r register, u unregister, each with the number of its token in
// order of first use, so "r1 u1 r2" registers anew with a new token.
void tst_Connector::answerLimits_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("calls");
    QTest::addColumn<Connector::State>("state");
    QTest::addColumn<QString>("limit"); // what the running limit waits for, if any

    QTest::newRow("register waits a minute") << "R" << "r1" << Connector::Registering << "register";
    QTest::newRow("unregister waits a few seconds") << "R E U" << "r1 u1" << Connector::Registered << "unregister";
    QTest::newRow("held for a VAPID key: no limit") << "Q+ R" << "" << Connector::Unregistered << "";
    QTest::newRow("answered register: limit stops") << "R E" << "r1" << Connector::Registered << "";
    QTest::newRow("failed register: limit stops") << "R F" << "r1" << Connector::Error << "";
    QTest::newRow("answered unregister: limit stops") << "R E U X" << "r1 u1" << Connector::Unregistered << "";
    QTest::newRow("dropped while registering: register still waits")
        << "R X" << "r1" << Connector::Unregistered << "register";

    QTest::newRow("silent register: Error") << "R T" << "r1" << Connector::Error << "";
    QTest::newRow("silent register: queued unregister goes out")
        << "R U T" << "r1 u1" << Connector::Error << "unregister";
    QTest::newRow("silent register: late endpoint registers") << "R T E" << "r1" << Connector::Registered << "";
    QTest::newRow("silent register: retry keeps the token") << "R T R" << "r1 r1" << Connector::Registering << "register";
    QTest::newRow("silent unregister: forgotten") << "R E U T" << "r1 u1" << Connector::Unregistered << "";
    QTest::newRow("silent unregister: late answer changes nothing")
        << "R E U T X1 R" << "r1 u1 r2" << Connector::Registering << "register";
    QTest::newRow("silent unregister: queued register goes out with a new token")
        << "R E U R T" << "r1 u1 r2" << Connector::Registering << "register";
    // A failed token is gone: nothing is left to unregister.
    QTest::newRow("failure, unregister, register") << "R F U R" << "r1 r2" << Connector::Registering << "register";
    QTest::newRow("new key, silent unregister") << "R E K T" << "r1 u1 r2" << Connector::Registering << "register";
}

void tst_Connector::answerLimits()
{
    QFETCH(QString, steps);
    QFETCH(QString, calls);
    QFETCH(Connector::State, state);
    QFETCH(QString, limit);

    Connector connector(Service);
    JvmFixture::takeCalls();
    QTimer *timer = answerTimer(connector);
    QVERIFY(timer);
    QVERIFY(timer->isSingleShot());
    QStringList tokens; // in order of first use
    QStringList sent;
    for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString last = tokens.isEmpty() ? QString() : tokens.last();
        if (step == QLatin1String("R"))
            connector.registerClient(QStringLiteral("desc"));
        else if (step == QLatin1String("U"))
            connector.unregisterClient();
        else if (step == QLatin1String("K"))
            connector.setVapidPublicKey(VapidKey);
        else if (step == QLatin1String("Q+"))
            connector.setVapidPublicKeyRequired(true);
        else if (step == QLatin1String("E"))
            JvmFixture::newEndpoint(last, QStringLiteral("https://push.example/e"));
        else if (step == QLatin1String("F"))
            JvmFixture::registrationFailed(last, QStringLiteral("NETWORK"));
        else if (step == QLatin1String("X"))
            JvmFixture::unregistered(last);
        else if (step == QLatin1String("X1"))
            JvmFixture::unregistered(tokens.value(0));
        else if (step == QLatin1String("T")) {
            // A silent registration is a fault worth a warning; a silent
            // unregistration is everyday behaviour.
            const bool registering = timer->intervalAsDuration() == RegisterLimit;
            QVERIFY2(expireAnswerLimit(connector), "no limit was running");
            const QString warning = QStringLiteral("The distributor did not answer the registration.");
            QCOMPARE(LogRecorder::takeWarnings(),
                     registering ? QStringList{LogRecorder::client(warning)} : QStringList{});
        }
        else
            QFAIL(qPrintable(step));
        for (const QStringList &call : JvmFixture::takeCalls()) {
            if (!tokens.contains(call.at(1)))
                tokens.append(call.at(1));
            sent.append(call.first().left(1) + QString::number(tokens.indexOf(call.at(1)) + 1));
        }
    }
    QCOMPARE(sent.join(QLatin1Char(' ')), calls);
    QCOMPARE(connector.state(), state);
    if (state == Connector::Error)
        QCOMPARE(connector.registrationFailure(),
                 steps.contains(QLatin1Char('F')) ? Connector::NetworkError : Connector::NoAnswer);
    else
        QCOMPARE(connector.registrationFailure(), Connector::NoFailure);
    QCOMPARE(timer->isActive(), !limit.isEmpty());
    if (!limit.isEmpty())
        // In milliseconds: QCOMPARE prints no value of a std::chrono duration.
        QCOMPARE(timer->intervalAsDuration().count(),
                 (limit == QLatin1String("register") ? RegisterLimit : UnregisterLimit).count());
}

// A distributor that never answers UNREGISTER: once the limit has passed,
// the connector has forgotten the registration as after an answer.
void tst_Connector::silentUnregistrationForgets()
{
    auto connector = makeRegisteredConnector();
    QSignalSpy endpointChanged(connector.get(), &Connector::endpointChanged);
    QSignalSpy stateChanged(connector.get(), &Connector::stateChanged);
    connector->unregisterClient();
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("unregister"), Token}}));
    QVERIFY(expireAnswerLimit(*connector));

    QCOMPARE(connector->state(), Connector::Unregistered);
    QCOMPARE(connector->endpoint(), QString());
    QCOMPARE(endpointChanged.size(), 1);
    QCOMPARE(endpointChanged.at(0).at(0).toString(), QString());
    QCOMPARE(stateChanged.size(), 1);
    QVERIFY(!QFile::exists(statePath()));
    QCOMPARE(LogRecorder::takeWarnings(), QStringList{}); // silence here is normal

    // Answers that still come for the forgotten token change nothing.
    JvmFixture::unregistered(Token);
    JvmFixture::registrationFailed(Token, QStringLiteral("INTERNAL_ERROR"));
    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/late"));
    QCOMPARE(LogRecorder::takeWarnings(), QStringList{});
    QCOMPARE(connector->state(), Connector::Unregistered);
    QCOMPARE(connector->endpoint(), QString());
    QCOMPARE(endpointChanged.size(), 1);
    QCOMPARE(stateChanged.size(), 1);
    QVERIFY(!QFile::exists(statePath()));
    QCOMPARE(JvmFixture::takeCalls(), Calls{});

    // Nor does the application's next start register it again.
    connector.reset();
    Connector restarted(Service);
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{});
    QCOMPARE(restarted.state(), Connector::Unregistered);
}

void tst_Connector::receiverDestroysConnectorAtLimit_data()
{
    QTest::addColumn<bool>("unregistering");
    QTest::newRow("silent register, in stateChanged(Error)") << false;
    QTest::newRow("silent unregister, in endpointChanged") << true;
}

void tst_Connector::receiverDestroysConnectorAtLimit()
{
    QFETCH(bool, unregistering);
    auto *connector = makeRegisteredConnector().release();
    QPointer<Connector> alive(connector);
    // A failed check leaves no connector whose receiver outlives this frame.
    const auto cleanup = qScopeGuard([&alive] { delete alive.data(); });
    if (unregistering) {
        connector->unregisterClient();
        connector->registerClient(QStringLiteral("queued behind"));
        connect(connector, &Connector::endpointChanged, this, [connector] { delete connector; });
    } else {
        JvmFixture::registrationFailed(Token, QString());
        connector->registerClient(QStringLiteral("d"));
        connector->unregisterClient(); // queued behind
        connect(connector, &Connector::stateChanged, this, [connector] { delete connector; });
    }
    JvmFixture::takeCalls();
    QVERIFY(expireAnswerLimit(*connector));
    QVERIFY(!alive);
    QCOMPARE(JvmFixture::takeCalls(), Calls{}); // the queued command died with it
    LogRecorder::takeWarnings();
}

// Each connector's unregistration is completed by its own answer only; the
// first answer used to complete both, so the second connector took its own
// answer for "dropped by the distributor", kept its token and registered
// again at the next start.
void tst_Connector::twoConnectorsUnregisterAtOnce()
{
    auto a = makeRegisteredConnector(QStringLiteral("a"), Token);
    auto b = makeRegisteredConnector(QStringLiteral("b"), OtherToken);
    LogRecorder::takeWarnings(); // each fixture endpoint also reached the other
    a->unregisterClient();
    b->unregisterClient();
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("unregister"), Token},
                                             {QStringLiteral("unregister"), OtherToken}}));

    JvmFixture::unregistered(Token);
    QCOMPARE(a->state(), Connector::Unregistered);
    QCOMPARE(b->state(), Connector::Registered);
    QVERIFY(answerTimer(*b)->isActive()); // still waiting for its own answer

    JvmFixture::unregistered(OtherToken);
    for (Connector *connector : {a.get(), b.get()}) {
        QCOMPARE(connector->state(), Connector::Unregistered);
        QCOMPARE(connector->endpoint(), QString());
        QVERIFY(!answerTimer(*connector)->isActive());
    }
    QVERIFY(!QFile::exists(statePath(QStringLiteral("a"))));
    QVERIFY(!QFile::exists(statePath(QStringLiteral("b"))));

    a.reset();
    b.reset();
    Connector restartedA(QStringLiteral("a"));
    Connector restartedB(QStringLiteral("b"));
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{});
}

// A new key renews each registration: unregister, then register with a new
// token. The first answer used to complete the second connector's
// unregistration too, which then skipped its registration and ended
// Unregistered for good when its own answer came.
void tst_Connector::twoConnectorsChangeVapidKeyAtOnce()
{
    auto a = makeRegisteredConnector(QStringLiteral("a"), Token);
    auto b = makeRegisteredConnector(QStringLiteral("b"), OtherToken);
    LogRecorder::takeWarnings();
    a->setVapidPublicKey(VapidKey);
    b->setVapidPublicKey(VapidKey);
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("unregister"), Token},
                                             {QStringLiteral("unregister"), OtherToken}}));

    JvmFixture::unregistered(Token);
    Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    const QString newA = calls.at(0).at(1);
    QCOMPARE(calls.at(0), registerCall(newA, QString(), VapidKey));
    QCOMPARE(b->state(), Connector::Registered);

    JvmFixture::unregistered(OtherToken);
    calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    const QString newB = calls.at(0).at(1);
    QCOMPARE(calls.at(0), registerCall(newB, QString(), VapidKey));
    QVERIFY(newA != Token && newB != OtherToken && newA != newB);

    JvmFixture::newEndpoint(newA, QStringLiteral("https://push.example/a2"));
    JvmFixture::newEndpoint(newB, QStringLiteral("https://push.example/b2"));
    LogRecorder::takeWarnings();
    QCOMPARE(a->state(), Connector::Registered);
    QCOMPARE(b->state(), Connector::Registered);
    QCOMPARE(readState(QStringLiteral("a")).value(QStringLiteral("Token")).toString(), newA);
    QCOMPARE(readState(QStringLiteral("b")).value(QStringLiteral("Token")).toString(), newB);
    QCOMPARE(readState(QStringLiteral("b")).value(QStringLiteral("VapidPublicKey")).toString(), VapidKey);
}

void tst_Connector::vapidKeyForms_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("kept"); // what vapidPublicKey() returns
    QTest::addColumn<int>("refusal"); // 0: sent; 1: refused; 2: refused after OpenSSL's error

    const QByteArray point = RfcBody.mid(21, 65);
    const auto url = [](const QByteArray &bytes) {
        return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    QTest::newRow("unpadded base64url") << VapidKey << VapidKey << 0;
    QTest::newRow("padded base64url")
        << QString::fromLatin1(point.toBase64(QByteArray::Base64UrlEncoding)) << VapidKey << 0;
    QTest::newRow("standard base64, padded") << QString::fromLatin1(point.toBase64()) << VapidKey << 0;
    QTest::newRow("wrapped in whitespace")
        << QStringLiteral(" ") + VapidKey.left(40) + QStringLiteral("\r\n\t") + VapidKey.mid(40) + QStringLiteral("\n")
        << VapidKey << 0;
    QTest::newRow("whitespace only: no key") << QStringLiteral(" \n") << QString() << 0;

    QByteArray offCurve = point;
    offCurve[64] = char(offCurve.at(64) ^ 1);
    QByteArray compressed = point.left(33);
    compressed[0] = char(0x02 | (point.at(64) & 1));
    // The last of 87 characters carries 2 bits of the point and 4 zero bits.
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    QString strayBits = VapidKey;
    strayBits[86] = QLatin1Char(alphabet.at(alphabet.indexOf(VapidKey.at(86).toLatin1()) + 1));
    QTest::newRow("not on the curve") << url(offCurve) << url(offCurve) << 2;
    QTest::newRow("compressed point") << url(compressed) << url(compressed) << 1;
    QTest::newRow("other prefix") << url('\x05' + point.mid(1)) << url('\x05' + point.mid(1)) << 1;
    QTest::newRow("one octet short") << url(point.left(64)) << url(point.left(64)) << 1;
    QTest::newRow("stray bits in the last character") << strayBits << strayBits << 1;
    QTest::newRow("padding inside")
        << VapidKey.left(40) + QStringLiteral("=") + VapidKey.mid(40) << VapidKey.left(40) + QStringLiteral("=") + VapidKey.mid(40) << 1;
    QTest::newRow("not base64") << QStringLiteral("BVapid!Key") << QStringLiteral("BVapid!Key") << 1;
    QTest::newRow("beyond Latin-1") << VapidKey.left(86) + QChar(0x0142) << VapidKey.left(86) + QChar(0x0142) << 1;
}

void tst_Connector::vapidKeyForms()
{
    QFETCH(QString, given);
    QFETCH(QString, kept);
    QFETCH(int, refusal);

    Connector connector(Service);
    JvmFixture::takeCalls();
    QSignalSpy keyChanged(&connector, &Connector::vapidPublicKeyChanged);
    QSignalSpy stateChanged(&connector, &Connector::stateChanged);
    connector.setVapidPublicKey(given);
    QCOMPARE(connector.vapidPublicKey(), kept);
    QCOMPARE(keyChanged.size(), kept.isEmpty() ? 0 : 1);
    // Another spelling of the same key is no change.
    connector.setVapidPublicKey(kept);
    connector.setVapidPublicKey(given);
    QCOMPARE(keyChanged.size(), kept.isEmpty() ? 0 : 1);

    connector.registerClient(QStringLiteral("d"));
    const Calls calls = JvmFixture::takeCalls();
    if (refusal == 0) {
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0), registerCall(calls.at(0).at(1), QStringLiteral("d"), kept));
        JvmFixture::newEndpoint(calls.at(0).at(1), QStringLiteral("https://push.example/e"));
        QCOMPARE(readState().value(QStringLiteral("VapidPublicKey")).toString(), kept);
        return;
    }
    // Not sent: a distributor would ignore it and the connector would wait.
    QCOMPARE(calls, Calls{});
    QCOMPARE(connector.state(), Connector::Error);
    QCOMPARE(connector.registrationFailure(), Connector::UnusableVapidKey);
    QCOMPARE(stateChanged.size(), 1);
    QVERIFY(!answerTimer(connector)->isActive());
    QStringList warnings = LogRecorder::takeWarnings();
    QCOMPARE(warnings.size(), refusal);
    if (refusal == 2)
        QVERIFY2(warnings.takeFirst().startsWith(LogRecorder::client(QStringLiteral("error:"))), "OpenSSL's reason");
    QCOMPARE(warnings, QStringList{LogRecorder::client(QStringLiteral(
                           "Not registering: the VAPID public key is not an uncompressed P-256 point in base64url."))});

    // With a usable key the next registration goes out.
    connector.setVapidPublicKey(VapidKey);
    connector.registerClient(QStringLiteral("d"));
    const Calls retry = JvmFixture::takeCalls();
    QCOMPARE(retry.size(), 1);
    QCOMPARE(retry.at(0).at(3), VapidKey);
    QCOMPARE(connector.state(), Connector::Registering);
}

// A key in the state file is taken in its normalised form; a stored key
// that is no P-256 point keeps the stored registration from being renewed
// with it, until the application sets a usable key.
void tst_Connector::storedVapidKey_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("usable");
    QTest::newRow("padded standard base64") << QString::fromLatin1(RfcBody.mid(21, 65).toBase64()) << true;
    QTest::newRow("not a key") << QStringLiteral("BVapid") << false;
}

void tst_Connector::storedVapidKey()
{
    QFETCH(QString, stored);
    QFETCH(bool, usable);
    StoredState state = tokenOnly(Token);
    state.vapidPublicKey = stored;
    writeState(state);

    Connector connector(Service);
    if (usable) {
        QCOMPARE(connector.vapidPublicKey(), VapidKey);
        QCOMPARE(JvmFixture::takeCommandCalls(), Calls{registerCall(Token, QString(), VapidKey)});
        QCOMPARE(connector.state(), Connector::Registering);
        return;
    }
    QCOMPARE(connector.vapidPublicKey(), stored);
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{});
    QCOMPARE(connector.state(), Connector::Error);
    QCOMPARE(LogRecorder::takeWarnings(), QStringList{LogRecorder::client(QStringLiteral(
        "Not registering: the VAPID public key is not an uncompressed P-256 point in base64url."))});
    QCOMPARE(readState().value(QStringLiteral("Token")).toString(), Token); // kept

    // A usable key renews the stored registration: the old token goes, a new one comes.
    connector.setVapidPublicKey(VapidKey);
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("unregister"), Token}}));
    QVERIFY(expireAnswerLimit(connector));
    const Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    QVERIFY(calls.at(0).at(1) != Token);
    QCOMPARE(calls.at(0), registerCall(calls.at(0).at(1), QString(), VapidKey));
}

QTEST_GUILESS_MAIN(tst_Connector)
#include "tst_connector.moc"
