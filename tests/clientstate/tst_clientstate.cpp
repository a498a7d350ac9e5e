// SPDX-License-Identifier: LGPL-2.1-or-later
// The client state file: which service names may name one, what it holds
// and how it is written (entries, round trips, keys, permissions), and files
// that are damaged, not ours, or in a folder that cannot be written or
// changes underneath. Connectors in a real JVM with the Java doubles, as in
// tst_connector.

#include "../common/connectortestcase.h"

class tst_ClientState : public ConnectorTestCase
{
    Q_OBJECT

private Q_SLOTS:
    void emptyServiceName();
    void serviceNames_data();
    void serviceNames();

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

    void storedVapidKey_data();
    void storedVapidKey();
};

void tst_ClientState::emptyServiceName()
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

void tst_ClientState::serviceNames_data()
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
void tst_ClientState::serviceNames()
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
        QCOMPARE(JvmFixture::takeCalls().size(), 1); // selectDistributor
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
void tst_ClientState::noStateWithoutAName()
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

void tst_ClientState::storedDistributorIsNoDistributor_data()
{
    QTest::addColumn<bool>("chosen"); // a distributor is chosen now; else none is
    QTest::newRow("another one chosen") << true;
    QTest::newRow("none chosen") << false;
}

// The state file names an installed package that is not a distributor
// (edited, or the package no longer offers UnifiedPush): the token, the
// registration's credential, is sent to no such package.
void tst_ClientState::storedDistributorIsNoDistributor()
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

void tst_ClientState::stateFileEntries()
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

void tst_ClientState::stateFileRoundTrip_data()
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

void tst_ClientState::stateFileRoundTrip()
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

void tst_ClientState::stateFileWithCapitalisedAuthSecret()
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

void tst_ClientState::storedKeysThatDoNotFormAPair_data()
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

void tst_ClientState::storedKeysThatDoNotFormAPair()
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

void tst_ClientState::removeState()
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

void tst_ClientState::stateFileIsPrivate()
{
    Connector connector(Service);
    connector.contentEncryptionPublicKey();
    QCOMPARE(fileMode(statePath()), 0600);

    // A file that was made readable by others is taken back on the next write.
    QVERIFY(QFile::setPermissions(statePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    JvmFixture::newEndpoint(QString(), QStringLiteral("https://push.example/e")); // token is empty
    QCOMPARE(fileMode(statePath()), 0600);
}

void tst_ClientState::stateFileThatIsNotOurs_data()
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
void tst_ClientState::stateFileThatIsNotOurs()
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

void tst_ClientState::damagedStateFile_data()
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

void tst_ClientState::damagedStateFile()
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

void tst_ClientState::unwritableConfigFolder()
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

void tst_ClientState::configFolderChangesUnderneath_data()
{
    QTest::addColumn<bool>("directoryInPlace"); // else the whole folder vanishes
    QTest::newRow("folder vanished") << false;
    QTest::newRow("state file replaced by a folder") << true;
}

// The folder is changed behind a registered connector's back: it carries
// on with what it holds in memory, and writes again where it can.
void tst_ClientState::configFolderChangesUnderneath()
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

// A key in the state file is taken in its normalised form; a stored key
// that is no P-256 point keeps the stored registration from being renewed
// with it, until the application sets a usable key.
void tst_ClientState::storedVapidKey_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("usable");
    QTest::newRow("padded standard base64") << QString::fromLatin1(RfcBody.mid(21, 65).toBase64()) << true;
    QTest::newRow("not a key") << QStringLiteral("BVapid") << false;
}

void tst_ClientState::storedVapidKey()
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

QTEST_GUILESS_MAIN(tst_ClientState)
#include "tst_clientstate.moc"
