// SPDX-License-Identifier: LGPL-2.1-or-later
// The platform's reports reaching connectors: every live connector gets
// each one on its own thread, text and bodies cross JNI unchanged, tokens are
// claimed as they change, and receivers that create or destroy connectors
// meanwhile, Java threads and threads the JVM does not know. Connectors in a
// real JVM with the Java doubles, as in tst_connector.

#include "../common/connectortestcase.h"

class tst_FanOut : public ConnectorTestCase
{
    Q_OBJECT

private Q_SLOTS:
    void twoConnectors();
    void unregistrationWithoutTokenClearsEveryConnector();

    void rawMessageOutlivesCallback();
    void nullBodyIsIgnored();

    void claimsFollowTheToken();
    void callbacksFromJavaThread();
    void callsFromThreadUnknownToJvm();
    void connectorOnWorkerThread();
    void receiverDestroysConnectorDuringFanOut();
    void receiverCreatesConnectorDuringFanOut();

    void textCrossesUnchanged();
    void nullStringsFromJava();

    void twoConnectorsUnregisterAtOnce();
    void twoConnectorsChangeVapidKeyAtOnce();
};

void tst_FanOut::twoConnectors()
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

void tst_FanOut::unregistrationWithoutTokenClearsEveryConnector()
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

class Keeper : public QObject
{
    Q_OBJECT
public:
    QByteArray kept;
public Q_SLOTS:
    void keep(const QByteArray &message) { kept = message; }
};

void tst_FanOut::rawMessageOutlivesCallback()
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

void tst_FanOut::nullBodyIsIgnored()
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

// A connector claims its token from its event loop, once the application
// has connected its slots, and then asks for the events kept for it; it lets
// the token go when the token goes, claims a new one from the event loop
// again, and its claim ends with it. The Java side hands a token's events
// over only while it is claimed, and keeps them otherwise.
void tst_FanOut::claimsFollowTheToken()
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

void tst_FanOut::callbacksFromJavaThread()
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
void tst_FanOut::callsFromThreadUnknownToJvm()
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
void tst_FanOut::connectorOnWorkerThread()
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

void tst_FanOut::receiverDestroysConnectorDuringFanOut()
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

void tst_FanOut::receiverCreatesConnectorDuringFanOut()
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

void tst_FanOut::textCrossesUnchanged()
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

void tst_FanOut::nullStringsFromJava()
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

// Each connector's unregistration is completed by its own answer only; the
// first answer used to complete both, so the second connector took its own
// answer for "dropped by the distributor", kept its token and registered
// again at the next start.
void tst_FanOut::twoConnectorsUnregisterAtOnce()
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
void tst_FanOut::twoConnectorsChangeVapidKeyAtOnce()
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

QTEST_GUILESS_MAIN(tst_FanOut)
#include "tst_fanout.moc"
