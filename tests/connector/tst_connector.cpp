// SPDX-License-Identifier: LGPL-2.1-or-later
// Connector, driven the way an application and a distributor drive it: its
// properties and signals, the commands it sends and the answers it takes,
// messages, VAPID keys, the limits on a distributor's silence and a
// distributor that goes away. A real JVM in the process, with Java doubles
// of Distributor (which records every call) and MessageReceiver (whose
// natives the library registers).

#include "../common/connectortestcase.h"
#include "../common/modelsteps.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

// Plays both sides of a Connector inside one process: the application through its C++ calls and
// signals, the distributor through JvmFixture, whose functions deliver events and hand back the
// recorded Java calls. A test stores a registration if it needs one, builds the connector, acts on
// it, then compares state, signals, state file, log lines and calls sent. The take functions of
// JvmFixture and LogRecorder empty their record, so a test drains what the setup left before the
// step it measures. State file, recordings and logging rules are shared by the connectors in the
// process, and a distributor's silence is played by expiring the limit instead of waiting for it.
class tst_Connector : public ConnectorTestCase
{
    Q_OBJECT

private Q_SLOTS:
    void stateType();
    // Qt Test pairs a slot with the one of the same name ending in _data, runs that first, and
    // then calls the test once per row it made. The names therefore have to stay in step, and so
    // do the column names and the QFETCH variables.
    void propertySignals_data();
    void propertySignals();
    void noDistributor_data();
    void noDistributor();
    void storedRegistrationIsRenewed();
    void storedRegistrationWaitsForVapidKey();

    void commandQueue_data();
    void commandQueue();
    void receiverCallsBackDuringStateChange();
    void javaExceptionsAreCleared();
    void unregisteredTokenIsForgotten_data();
    void unregisteredTokenIsForgotten();

    void events_data();
    void events();
    void registrationFailures_data();
    void registrationFailures();
    void renewalFailureIsIgnored_data();
    void renewalFailureIsIgnored();
    void endpointRewrite_data();
    void endpointRewrite();

    void messages_data();
    void messages();
    void subscription();
    void temporarilyUnavailable_data();
    void temporarilyUnavailable();

    void distributorChangedSinceLastRun();
    void distributorRemoved_data();
    void distributorRemoved();

    void debugLinesHoldNoSecrets();

    void answerLimits_data();
    void answerLimits();
    void silentUnregistrationForgets();
    void receiverDestroysConnectorAtLimit_data();
    void receiverDestroysConnectorAtLimit();
    void vapidKeyForms_data();
    void vapidKeyForms();
};

// Checks that the enum reached through its name is the one the compiler knows, for the signal's
// argument and for the property, and then that it streams and prints in a useful form.
void tst_Connector::stateType()
{
    // The lookup goes by the exact registered string, namespace and class included. A type that is
    // not registered under it gives an invalid QMetaType.
    const QMetaType type = QMetaType::fromName("Tidewire::Connector::State");
    QVERIFY(type.isValid());
    QCOMPARE(type, QMetaType::fromType<Connector::State>());
    const QMetaObject &meta = Connector::staticMetaObject;
    // indexOfSignal() takes a normalized signature. If the argument type were recorded under a
    // shorter name, the index would be -1, the method invalid and its name empty, so the
    // comparison fails without a crash.
    QCOMPARE(meta.method(meta.indexOfSignal("stateChanged(Tidewire::Connector::State)")).name(),
             QByteArray("stateChanged"));
    QCOMPARE(meta.property(meta.indexOfProperty("state")).metaType(), type);

    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // QDataStream writes big-endian by default, so Registered, whose value is 2, becomes 00 00 00
    // 02. Reordering the enumerators would change these bytes. The expected array needs its
    // explicit length 4, since a C string would end at its first zero byte.
    out << Connector::Registered;
    QCOMPARE(bytes, QByteArray("\0\0\0\2", 4)); // a 32-bit integer
    QString text;
    // The temporary QDebug writes into text and is destroyed at the end of this statement, so the
    // string is complete when it is examined. The check looks for the enumerator's name and leaves
    // room for whatever QDebug puts around it.
    QDebug(&text) << Connector::NoDistributor;
    QVERIFY2(text.contains(QLatin1String("NoDistributor")), qPrintable(text));

    // The failure is known by name too, for queued connections and QML.
    const QMetaType failure = QMetaType::fromName("Tidewire::Connector::RegistrationFailure");
    QVERIFY(failure.isValid());
    QCOMPARE(meta.property(meta.indexOfProperty("registrationFailure")).metaType(), failure);
    // Without a notify signal a QML binding on the property would not be evaluated again when the
    // failure changes.
    QVERIFY(meta.property(meta.indexOfProperty("registrationFailure")).hasNotifySignal());
}

void tst_Connector::propertySignals_data()
{
    // The property name is a column so that one test body serves every row through the
    // meta-object. A row's value has to differ from the property's initial value, because the test
    // counts the step between the two as one change.
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("value");
    // The key is given as the getter returns it, unpadded base64url. A padded spelling would be
    // read back without its padding, as vapidKeyForms shows, and the comparison after the write
    // would fail.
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
    // An unknown name gives index -1 and an invalid QMetaProperty, which the next check catches
    // before its notify signal is handed to the spy.
    const QMetaProperty meta =
        connector.metaObject()->property(connector.metaObject()->indexOfProperty(property));
    QVERIFY(meta.isValid() && meta.hasNotifySignal());
    // The right-hand side is the expected flag: true for the two VAPID rows, false for
    // encryptionRequired, which a connector has to be given again after it is created.
    QCOMPARE(meta.isStored(), property != "encryptionRequired"); // set by the application each run
    QSignalSpy notified(&connector, meta.notifySignal());
    const QVariant initial = meta.read(&connector);
    // Four writes follow: the initial value, the new value, the new value again, the initial
    // value. The count goes 0, 1, 1, 2, so a setter that notifies without comparing first fails at
    // the first write already.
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

// Null, empty and an exception are three ways for the Java side to offer no distributor, and the
// test expects the same outcome from them. The throwing row has a non-empty selection, so that the
// exception and not an empty string decides it.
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
    // Both settings must be in place before the connector exists, because its constructor is what
    // asks for a distributor.
    JvmFixture::setSelectedDistributor(selected);
    JvmFixture::setStaticFlag("selectThrows", selectThrows);

    Connector connector(Service);
    QCOMPARE(connector.state(), Connector::NoDistributor);
    // The list is compared as a whole: one warning, also in the row where the selection throws, so
    // the exception adds no line of its own here.
    QCOMPARE(LogRecorder::takeWarnings(),
             QStringList{LogRecorder::client(QStringLiteral("No UnifiedPush distributor found."))});
    // A recorded call is a list with the method's name first and its arguments after it. This also
    // empties the record, so the check after registerClient() sees that call's effect alone.
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("selectDistributor"), QString()}}));

    // With no distributor a registration request is neither sent nor reported as a change: no Java
    // call, the same state and no signal.
    QSignalSpy stateChanged(&connector, &Connector::stateChanged);
    connector.registerClient(QStringLiteral("d"));
    QCOMPARE(JvmFixture::takeCalls(), Calls{});
    QCOMPARE(connector.state(), Connector::NoDistributor);
    QCOMPARE(stateChanged.size(), 0);
}

// A stored token makes the constructor register by itself. The state is Registering while the
// renewal is in flight, yet the stored endpoint can be read already, so the application does not
// lose its address during a restart.
void tst_Connector::storedRegistrationIsRenewed()
{
    StoredState state = tokenOnly(Token);
    state.endpoint = QStringLiteral("https://push.example/stored");
    state.description = QStringLiteral("Chat app");
    // The file has to be complete before the constructor runs, since that is when the connector
    // reads it and sends the renewal.
    writeState(state);

    Connector connector(Service);
    QCOMPARE(connector.state(), Connector::Registering);
    QCOMPARE(connector.endpoint(), state.endpoint);
    QCOMPARE(JvmFixture::takeCalls(),
             (Calls{{QStringLiteral("selectDistributor"), QString()},
                    registerCall(Token, QStringLiteral("Chat app"))}));
    // A routed call starts with the identifier of the distributor it went to. value() gives an
    // empty entry where at() would assert, so a missing call shows up as a failed comparison.
    QCOMPARE(JvmFixture::takeRoutedCalls().value(0).value(0), QStringLiteral("test-distributor"));
}

// The requirement for a key is part of the stored state. It holds back the renewal that the
// constructor would otherwise send, and the state stays Unregistered until a key arrives.
void tst_Connector::storedRegistrationWaitsForVapidKey()
{
    StoredState state = tokenOnly(Token);
    state.vapidRequired = true;
    writeState(state);

    Connector connector(Service);
    QVERIFY(connector.vapidPublicKeyRequired());
    QCOMPARE(connector.state(), Connector::Unregistered);
    // takeCommandCalls() leaves out selectDistributor, which the constructor does call;
    // takeCalls() in the test above reports it.
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{});

    connector.setVapidPublicKey(VapidKey);
    // Setting the key releases the held renewal at once, with the stored token, an empty
    // description because none was stored, and the key as the last argument.
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{registerCall(Token, QString(), VapidKey)});
    QCOMPARE(connector.state(), Connector::Registering);
}

// Steps in the model test's language (tests/common/modelsteps.h), on one
// connector: a names the token of its last call to the distributor.
// Calls: r register, u unregister.
void tst_Connector::commandQueue_data()
{
    // For example, "a:register:1 endpoint:a:1" calls registerClient("d1") and then answers with an
    // endpoint for the token just sent. The calls column holds the first letters of the methods
    // called, in order, and the state column what remains after the last step.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("calls");
    QTest::addColumn<Connector::State>("state");

    const auto row = [](const char *name, const char *steps, const char *calls,
                        Connector::State state) {
        QTest::newRow(name) << QString::fromLatin1(steps) << QString::fromLatin1(calls) << state;
    };
    row("register", "a:register:1", "r", Connector::Registering);
    row("register twice sends once", "a:register:1 a:register:1", "r", Connector::Registering);
    row("register, answered", "a:register:1 endpoint:a:1", "r", Connector::Registered);
    row("registered: register again sends nothing", "a:register:1 endpoint:a:1 a:register:1", "r",
        Connector::Registered);
    row("unregistered: unregister sends nothing", "a:unregister", "", Connector::Unregistered);
    // Traced: the first register goes out, the unregister is queued behind it, and the second
    // register takes that queued unregister away. The endpoint then finds nothing left to send, so
    // the calls stay "r" and the registration stands.
    row("in flight: U then R cancel", "a:register:1 a:unregister a:register:1 endpoint:a:1", "r",
        Connector::Registered);
    // The state is still Registered after "ru": an unregistration that was sent but not answered
    // does not end the registration. The next row adds the answer and gets Unregistered.
    row("in flight: queued U runs after answer", "a:register:1 a:unregister endpoint:a:1", "ru",
        Connector::Registered);
    row("unregister answered", "a:register:1 a:unregister endpoint:a:1 unregistered:a", "ru",
        Connector::Unregistered);
    // NETWORK is a failure that is not retried, which keeps the calls at "r". INTERNAL_ERROR would
    // bring a second register at once, as registrationFailures shows.
    row("failure completes register", "a:register:1 failed:a:net", "r", Connector::Error);
    row("after failure: register again", "a:register:1 failed:a:net a:register:1", "rr",
        Connector::Registering);
    row("vapid required holds register", "a:require:1 a:register:1", "", Connector::Unregistered);
    // The request made while the key was missing is remembered and not refused, so lifting the
    // requirement sends it without another registerClient().
    row("dropping requirement sends it", "a:require:1 a:register:1 a:require:0", "r",
        Connector::Registering);
    row("key sends it", "a:require:1 a:register:1 a:vapid:A", "r", Connector::Registering);
    // A changed key replaces the registration in two steps. The unregister goes out at once and
    // the register waits for its answer, hence "ru" and still Registered here, "rur" and
    // Registering in the next row.
    row("new key on registered: unregister then register", "a:register:1 endpoint:a:1 a:vapid:A",
        "ru", Connector::Registered);
    row("new key on registered, answered",
        "a:register:1 endpoint:a:1 a:vapid:A unregistered:a", "rur", Connector::Registering);
    // The second a:vapid:A comes when the connector already has that key, so nothing is added to
    // the "rur" of the first change.
    row("same key twice queues nothing",
        "a:register:1 endpoint:a:1 a:vapid:A unregistered:a endpoint:a:1 a:vapid:A", "rur",
        Connector::Registered);
    // The register in flight was sent without the new key. Its answer releases the unregister, and
    // the answer to that releases the register with the key, so the replacement waits for both
    // answers.
    row("new key while register in flight", "a:register:1 a:vapid:A endpoint:a:1 unregistered:a",
        "rur", Connector::Registering);
}

void tst_Connector::commandQueue()
{
    using namespace ModelTest;
    QFETCH(QString, steps);
    QFETCH(QString, calls);
    QFETCH(Connector::State, state);

    // A row that cannot be parsed leaves the optional empty, and dereferencing it in the loop
    // would be undefined. The check stops first and prints the row.
    const std::optional<QList<Step>> parsed = parseSteps(steps);
    QVERIFY2(parsed, qPrintable(steps));
    Connector connector(Service);
    // Drops the constructor's selectDistributor call, whose "s" would otherwise start the recorded
    // letters.
    JvmFixture::takeCalls();
    QString sent;
    // The connector makes up its tokens, so the test learns them from the calls. After a
    // replacement this is the new token, and the events of later steps address that one.
    QString lastToken;
    for (const Step &step : *parsed) {
        // True when the step's token refers to the one connector of this test. The cases that
        // deliver events insist on it, because lastToken is the single token they can address.
        const bool ownToken = step.token.kind == TokenRef::OfSlot && step.token.index == 0;
        QVERIFY2(step.slot == 0, qPrintable(stepText(step)));
        switch (step.op) {
        case Op::Register:
            connector.registerClient(QStringLiteral("d") + QString::number(step.value));
            break;
        case Op::Unregister:
            connector.unregisterClient();
            break;
        case Op::Vapid:
            // The step's value is an index into vapidChoices(), whose given member is the spelling
            // handed to the connector.
            connector.setVapidPublicKey(vapidChoices().at(step.value).given);
            break;
        case Op::Require:
            connector.setVapidPublicKeyRequired(step.value == 1);
            break;
        case Op::NewEndpoint:
            QVERIFY(ownToken);
            JvmFixture::newEndpoint(lastToken, endpointValue(step.value));
            break;
        case Op::RegistrationFailed:
            QVERIFY(ownToken);
            // The parsed value 2 selects NETWORK and another value INTERNAL_ERROR. The difference
            // matters for the expected calls, since just the second is answered with a retry.
            JvmFixture::registrationFailed(lastToken, step.value == 2
                                                          ? QStringLiteral("NETWORK")
                                                          : QStringLiteral("INTERNAL_ERROR"));
            break;
        case Op::Unregistered:
            QVERIFY(ownToken);
            JvmFixture::unregistered(lastToken);
            break;
        default:
            QFAIL(qPrintable(QStringLiteral("not a step for one connector: ") + stepText(step)));
        }
        // The record is emptied after every step and not at the end, because the next step may
        // need the token of a call that this one caused. First letters are enough to tell register
        // from unregister.
        for (const QStringList &call : JvmFixture::takeCalls()) {
            sent += call.first().at(0);
            lastToken = call.at(1);
            // A new token is a braced version 4 UUID.
            QCOMPARE(lastToken.size(), 38);
            // The 38 characters are the 36 of a UUID's text form plus the two braces tested here.
            // The check applies to unregister calls as well, which carry the token of the
            // registration they end.
            QVERIFY(lastToken.startsWith(QLatin1Char('{')) && lastToken.endsWith(QLatin1Char('}')));
        }
    }
    QCOMPARE(sent, calls);
    QCOMPARE(connector.state(), state);
}

// A receiver that calls back into the connector from inside stateChanged must find the register
// already counted as in flight. Otherwise its own registerClient() would send a second one, and
// its unregisterClient() would go out ahead of the answer.
void tst_Connector::receiverCallsBackDuringStateChange()
{
    Connector connector(Service);
    JvmFixture::takeCalls();
    // The lambda runs synchronously inside registerClient(). It acts on Registering alone, so the
    // later change to Registered, when the endpoint arrives, adds no further requests.
    connect(&connector, &Connector::stateChanged, this, [&](Connector::State state) {
        if (state == Connector::Registering) {
            connector.registerClient(QStringLiteral("again")); // dropped: in flight
            connector.unregisterClient();                       // queued behind it
        }
    });
    connector.registerClient(QStringLiteral("d"));
    const Calls calls = JvmFixture::takeCalls();
    // One call proves both halves: the nested register was dropped and the nested unregister has
    // not been sent.
    QCOMPARE(calls.size(), 1);
    // The answer completes the register and lets the queued unregister go, for the same token.
    JvmFixture::newEndpoint(calls.at(0).at(1), QStringLiteral("https://push.example/e"));
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("unregister"), calls.at(0).at(1)}}));
}

// JNI allows hardly any call while a Java exception is pending. The test therefore keeps using the
// connector after each throwing method: an exception left pending would disturb the next call into
// Java.
void tst_Connector::javaExceptionsAreCleared()
{
    // selectDistributor is not in this list of throwing methods, so the connector still gets a
    // distributor to talk to. The double records a call even though it throws, which the call
    // counts below rely on.
    JvmFixture::setThrowingMethods(QStringLiteral("register unregister acknowledge"));
    Connector connector(Service);
    JvmFixture::takeCalls();
    connector.registerClient(QStringLiteral("d"));
    const Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    // An exception from the call is not taken for the distributor's refusal: the command still
    // waits for an answer, and the endpoint delivered further down completes it.
    QCOMPARE(connector.state(), Connector::Registering); // stays in flight
    const QString token = calls.at(0).at(1);

    // Two messages are needed. The second shows that the exception from acknowledging the first
    // neither stopped delivery nor kept the next acknowledgement from being made.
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
    // Forgetting the registration includes its file, so a restart finds no token to renew.
    QVERIFY(!QFile::exists(statePath()));
}

// The platform is told to forget the token (its events are ignored from
// then on) when the connector forgets it: once the unregistration is
// answered or its time limit has passed, never while it still waits for
// the answer, which has to reach it.
void tst_Connector::unregisteredTokenIsForgotten_data()
{
    // Both endings, the distributor's answer and the expired limit, have to lead to the same
    // single forgetting.
    QTest::addColumn<bool>("answered");
    QTest::newRow("answered") << true;
    QTest::newRow("never answered") << false;
}

void tst_Connector::unregisteredTokenIsForgotten()
{
    QFETCH(bool, answered);
    auto connector = makeRegisteredConnector(Service, Token);
    connector->unregisterClient();
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("unregister"), Token}}));
    // The unregister is out but the token must still be known, or the answer could not be
    // delivered to this connector. The state is Registered for the same reason: nothing has ended
    // yet.
    QCOMPARE(JvmFixture::takeForgottenTokens(), Calls{});
    QCOMPARE(connector->state(), Connector::Registered);
    if (answered)
        JvmFixture::unregistered(Token);
    else
        QVERIFY(expireAnswerLimit(*connector));
    QCOMPARE(connector->state(), Connector::Unregistered);
    // Calls{{Token}} is one entry holding one token: the token is reported forgotten once.
    QCOMPARE(JvmFixture::takeForgottenTokens(), Calls{{Token}});
    // A repeated answer comes for a token that the connector no longer has, so it causes no second
    // report.
    JvmFixture::unregistered(Token);
    QCOMPARE(JvmFixture::takeForgottenTokens(), Calls{});
}

// A registered connector with Token; before the event it has a Register
// in flight (after a failure), an Unregister in flight, or nothing.
void tst_Connector::events_data()
{
    // To read a row, take the first: a register is in flight and newEndpoint arrives for Token
    // with e1. Expected are Registered, endpoint e1, one endpointChanged, a written file and no
    // line about another token. The probe "U" then sends "u" at once, which shows that nothing is
    // in flight any more.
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
    // An empty value means that the probe was queued or dropped because a command is still in
    // flight. That cannot be read from the state: a row can be Unregistered with its register
    // still waiting.
    QTest::addColumn<QString>("probeCalls");

    // This must equal the endpoint that events() stores and the one a connector from
    // makeRegisteredConnector() has, because the rows count changes starting from it.
    const QString e0 = QStringLiteral("https://push.example/m/chat");
    const QString e1 = QStringLiteral("https://push.example/new");
    const QString none;

    QTest::newRow("endpoint, own") << "register" << "newEndpoint" << Token << e1
        << Connector::Registered << e1 << 1 << "written" << false << "U" << "u";
    // An endpoint equal to the known one emits no signal, yet the file is written again.
    QTest::newRow("endpoint, own, unchanged") << "idle" << "newEndpoint" << Token << e0
        << Connector::Registered << e0 << 0 << "written" << false << "U" << "u";
    // An endpoint for another token completes nothing: the renewal stays in flight, so the probe's
    // unregister is queued and no call is seen.
    QTest::newRow("endpoint, other") << "register" << "newEndpoint" << OtherToken << e1
        << Connector::Registering << e0 << 0 << "untouched" << true << "U" << "";
    // AND_3: a failure for a token that has an endpoint is ignored, as is
    // the distributor's answer to a renewal while its server is away.
    QTest::newRow("failed, own, has an endpoint") << "register" << "registrationFailed" << Token << none
        << Connector::Registered << e0 << 0 << "untouched" << false << "U" << "u";
    // With nothing in flight the same failure is ignored as well: endpoint, state and file stay,
    // and the probe goes out immediately.
    QTest::newRow("failed, own, idle") << "idle" << "registrationFailed" << Token << none
        << Connector::Registered << e0 << 0 << "untouched" << false << "U" << "u";
    // A failure for another token leaves the renewal waiting. Unlike an endpoint for another
    // token, it does not write the line that the column otherTokenLine looks for.
    QTest::newRow("failed, other") << "register" << "registrationFailed" << OtherToken << none
        << Connector::Registering << e0 << 0 << "untouched" << false << "U" << "";
    // Only an Unregister in flight is completed; a Register stays in flight.
    QTest::newRow("unregistered, empty token") << "register" << "unregistered" << none << none
        << Connector::Unregistered << none << 1 << "deleted" << false << "R" << "";
    // An empty token is taken as meant for this connector, and the registration and its file go.
    // The probe tells this row from the one above: here no register is in flight, so the new one
    // is sent.
    QTest::newRow("unregistered, empty token, idle") << "idle" << "unregistered" << none << none
        << Connector::Unregistered << none << 1 << "deleted" << false << "R" << "r";
    // The answer to the connector's own unregister removes the file. A drop that the connector did
    // not ask for, in the next two rows, writes it instead.
    QTest::newRow("unregistered, own, answer") << "unregister" << "unregistered" << Token << none
        << Connector::Unregistered << none << 1 << "deleted" << false << "R" << "r";
    // The distributor drops the registration while the renewal is in flight. The endpoint is
    // cleared, but the token stays in the file and the register keeps waiting for its answer, so
    // the probe's unregister is queued.
    QTest::newRow("unregistered, own, register in flight") << "register" << "unregistered" << Token << none
        << Connector::Unregistered << none << 1 << "written" << false << "U" << "";
    // The same drop with nothing in flight: the file again keeps the token without an endpoint,
    // and a new registerClient() is sent at once.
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
    // "register" is produced by storing a registration and letting the constructor renew it. The
    // other two start from a registered connector, and "unregister" then sends its command on top.
    if (inFlight == QLatin1String("register")) {
        // A stored registration, renewed at start.
        StoredState stored = rfcState(Token);
        stored.endpoint = QStringLiteral("https://push.example/m/chat");
        writeState(stored);
        connector = makeConnector();
        // Confirms that the renewal really is in flight before the event comes, and empties the
        // record for the probe.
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
    // Created after the setup, so the signals that led to the starting state are not counted.
    QSignalSpy endpointChanged(connector.get(), &Connector::endpointChanged);

    QLoggingCategory::setFilterRules(QStringLiteral("org.veltro.tidewire.client.debug=true"));
    // The rules apply to the whole process. A failing check returns early from this function, and
    // the guard resets the rules on that path too.
    const auto restoreRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogRecorder::takeLines("org.veltro.tidewire.client");
    if (event == QLatin1String("newEndpoint"))
        JvmFixture::newEndpoint(eventToken, eventEndpoint);
    else if (event == QLatin1String("registrationFailed"))
        JvmFixture::registrationFailed(eventToken, QStringLiteral("INTERNAL_ERROR"));
    else
        JvmFixture::unregistered(eventToken);

    // None of the events deserves a warning, not even those for another token. They may leave
    // debug lines at most.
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
        // Token is expected in the written file also where the registration was dropped and the
        // endpoint is empty.
        QCOMPARE(stored.value(QStringLiteral("Token")).toString(), Token);
    } else if (file == QLatin1String("deleted")) {
        QVERIFY(!QFile::exists(statePath()));
    } else {
        // The file put there by the test has a token and no endpoint. Had the connector written
        // it, its own endpoint would stand there, as the "untouched" rows are those that keep e0.
        // An empty value therefore shows that no write took place.
        QCOMPARE(readState().value(QStringLiteral("Endpoint")).toString(), QString());
    }

    // The probe comes last because it changes what it measures: with nothing in flight it becomes
    // the next command.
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
    // The rows differ in the reason the distributor gives, the value the application sees, and
    // whether the connector tries once more before it reports the failure.
    QTest::addColumn<QString>("reason");
    QTest::addColumn<Connector::RegistrationFailure>("failure");
    QTest::addColumn<bool>("retried"); // once, at once, with a new token

    // ntfy answers INTERNAL_ERROR to a token that another application uses:
    // only a new token can succeed.
    QTest::newRow("INTERNAL_ERROR") << QStringLiteral("INTERNAL_ERROR") << Connector::InternalError << true;
    // A missing reason and an unknown one are both read as InternalError, including its retry, so
    // a reason this library does not know still leads to a defined result.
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
    // 65 octets are an uncompressed P-256 point: one prefix octet and two coordinates of 32. The
    // same size is expected in the state file after the failure.
    QCOMPARE(connector.contentEncryptionPublicKey().size(), 65); // a state file with keys
    JvmFixture::takeCalls();
    QStringList signalOrder; // each with both values as a receiver reads them
    // Notes the signal's name with both values as they read at that moment, for example "state
    // Error NetworkError". A signal emitted before both members are updated would show up as a
    // stale pair.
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
    // Removes the signals of the change to Registering, so that the list holds what the failure
    // causes.
    signalOrder.clear();
    JvmFixture::registrationFailed(tokens.last(), reason);
    // For a retried reason the first failure stays hidden: a second register with another token
    // goes out, no signal is emitted and the time limit runs again. The second failure is the one
    // that counts, and from there both kinds of row share the checks.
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
    // In the retried rows this shows that the retry happens once. A distributor that keeps
    // refusing cannot keep the connector in a loop.
    QCOMPARE(JvmFixture::takeCalls(), Calls{});
    QCOMPARE(connector.state(), Connector::Error);
    QCOMPARE(connector.registrationFailure(), failure);
    const QString failureName =
        QString::fromLatin1(QMetaEnum::fromType<Connector::RegistrationFailure>().valueToKey(failure));
    // The failure is announced before the state, and both values are already final at the first
    // signal. A receiver of either one can read the other.
    QCOMPARE(signalOrder, (QStringList{QStringLiteral("failure Error ") + failureName,
                                       QStringLiteral("state Error ") + failureName}));
    QVERIFY(!answerTimer(connector)->isActive());
    // The failed token is gone, from the state file too; the keys stay.
    QCOMPARE(readState().value(QStringLiteral("Token")).toString(), QString());
    QCOMPARE(readState().value(QStringLiteral("ContentEncryptionPublicKey")).toByteArray().size(), 65);
    // An endpoint that arrives late for the first token finds no owner. In the retried rows that
    // token was given up when the second one was made, in the others when the failure was
    // reported.
    JvmFixture::newEndpoint(tokens.first(), QStringLiteral("https://push.example/late"));
    QCOMPARE(connector.state(), Connector::Error);
    QCOMPARE(connector.endpoint(), QString());

    // The next registration goes out with a new token and clears the reason.
    signalOrder.clear();
    connector.registerClient(QStringLiteral("d"));
    calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 1);
    // The comparison covers the retry's token as well as the first, since the list has gathered
    // every token used so far.
    QVERIFY2(!tokens.contains(calls.at(0).at(1)), "a failed token was used again");
    // Same order as on failure: the reason is cleared first, and at that moment the state already
    // reads Registering.
    QCOMPARE(signalOrder, (QStringList{QStringLiteral("failure Registering NoFailure"),
                                       QStringLiteral("state Registering NoFailure")}));
    JvmFixture::newEndpoint(calls.at(0).at(1), QStringLiteral("https://push.example/e"));
    QCOMPARE(connector.state(), Connector::Registered);
    // The file gets the token that succeeded, so the next start renews that one.
    QCOMPARE(readState().value(QStringLiteral("Token")).toString(), calls.at(0).at(1));
}

void tst_Connector::renewalFailureIsIgnored_data()
{
    // The null string is a marker for the test itself and is not delivered as a reason. It selects
    // the path where the time limit expires.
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
    // The renewal has to be in flight here, since this test is about how its outcome is treated.
    QCOMPARE(JvmFixture::takeCommandCalls(), Calls{registerCall(Token)});
    QSignalSpy stateChanged(&connector, &Connector::stateChanged);
    QSignalSpy failureChanged(&connector, &Connector::registrationFailureChanged);

    QLoggingCategory::setFilterRules(QStringLiteral("org.veltro.tidewire.client.debug=true"));
    const auto restoreRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogRecorder::takeLines("org.veltro.tidewire.client");
    // Tests for null and not for empty, because the marker row is QString().
    if (reason.isNull())
        QVERIFY(expireAnswerLimit(connector));
    else
        JvmFixture::registrationFailed(Token, reason);
    const QStringList lines = LogRecorder::takeLines("org.veltro.tidewire.client");
    QVERIFY2(lines.contains(line), qPrintable(lines.join(QLatin1Char('\n'))));
    QCOMPARE(connector.registrationFailure(), Connector::NoFailure);
    QCOMPARE(connector.state(), Connector::Registered);
    // A single change, from Registering straight to Registered. A detour through Error would count
    // two and make an application believe that it had lost its registration.
    QCOMPARE(stateChanged.size(), 1);
    QCOMPARE(failureChanged.size(), 0);
    QCOMPARE(connector.registrationFailure(), Connector::NoFailure);
    QCOMPARE(connector.endpoint(), stored.endpoint);
    // INTERNAL_ERROR brings a retry with a new token for a first registration. Here that would
    // throw away a token that still works, so nothing may be sent.
    QCOMPARE(JvmFixture::takeCalls(), Calls{}); // no retry
    QVERIFY(!answerTimer(connector)->isActive());
    QCOMPARE(readState().value(QStringLiteral("Token")).toString(), Token);

    // Messages for the token still arrive.
    QSignalSpy received(&connector, &Connector::messageReceived);
    JvmFixture::message(Token, RfcBody, QStringLiteral("m1"));
    QCOMPARE(received.size(), 1);
    // The plaintext shows that token and keys are both still in use, since the body was encrypted
    // for the keys in the stored state.
    QCOMPARE(received.at(0).at(0).toByteArray(), RfcPlaintext);
}

void tst_Connector::endpointRewrite_data()
{
    // The replaced piece is "/UP?" with its question mark, in upper case, wherever it occurs. So
    // "/UP?a=/UP?b" becomes "/message?a=/message?b", while "/up?" and a path that ends in "/UP"
    // stay as given.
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
    // Getter, signal and file must agree on the rewritten form. If the file kept the given one,
    // the endpoint would look different after a restart.
    QCOMPARE(connector->endpoint(), published);
    QCOMPARE(endpointChanged.size(), 1);
    QCOMPARE(endpointChanged.at(0).at(0).toString(), published);
    QCOMPARE(readState().value(QStringLiteral("Endpoint")).toString(), published);
}

void tst_Connector::messages_data()
{
    // The rows vary four things: whether the client has keys, whether encryption is required,
    // whose token it is, and what the body holds. The expected outcome is the emitted bytes, the
    // acknowledgement and the exact warnings.
    QTest::addColumn<bool>("withKeys");
    QTest::addColumn<bool>("encryptionRequired");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("messageId");
    QTest::addColumn<QByteArray>("emitted"); // null: nothing emitted
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<QStringList>("warnings");

    QByteArray tampered = RfcBody;
    // Flips the lowest bit of the last octet, which belongs to the authentication tag at the end
    // of the record. The header stays intact, so decryption gets as far as the tag and fails
    // there.
    tampered[tampered.size() - 1] = char(tampered.back() ^ 1);
    const QStringList none;
    // This is OpenSSL's text for error code 0: a tag that does not match makes decryption fail
    // without leaving an entry in the error queue.
    const QString tagFailure = LogRecorder::client(QStringLiteral("error:00000000:lib(0)::reason(0)"));
    const QString dropped = LogRecorder::client(
        QStringLiteral("Dropping a message that does not decrypt with this client's keys."));
    // RFC 8188 allows a record whose content is empty: the delimiter alone.
    WebPushTest::WebPushEncryptor encryptor{RfcPublicKey, RfcAuthSecret,
                                            QByteArray(32, '\x11'), QByteArray(16, '\x22')};
    // Decrypts to nothing, successfully. The rows that use it make sure that an empty result is
    // not mistaken for a failure.
    const QByteArray emptyContent = encryptor.encrypt(QByteArray());
    // These 17 octets are fewer than the 21 that come before the key in an aes128gcm header, so
    // the body is refused as too short before any cryptography.
    const QByteArray forged = "Your code is 9999";
    const QString tooShort = LogRecorder::client(QStringLiteral("Encrypted message is too short!"));

    QTest::newRow("decrypted") << true << false << Token << RfcBody << "id1" << RfcPlaintext << true << none;
    QTest::newRow("no keys: as received") << false << false << Token << RfcBody << "id1" << RfcBody << true << none;
    QTest::newRow("tampered: as received") << true << false << Token << tampered << "id1" << tampered << true << QStringList{tagFailure};
    // The header takes 86 octets: 16 of salt, 4 of record size, 1 of key length and 65 of key.
    // Cutting at 120 leaves 34 octets of ciphertext, so the failure is the tag's and not a missing
    // header.
    QTest::newRow("cut short: as received") << true << false << Token << RfcBody.left(120) << "id1" << RfcBody.left(120) << true << QStringList{tagFailure};
    // The expected value is QByteArray(""), which is empty but not null: a message without content
    // is still emitted. QByteArray() would tell the test to expect no signal.
    QTest::newRow("empty body") << true << false << Token << QByteArray() << "id1" << QByteArray("") << true
                                << QStringList{LogRecorder::client(QStringLiteral("Encrypted message is too short!"))};
    QTest::newRow("empty content: empty message") << true << false << Token << emptyContent << "id1" << QByteArray("") << true << none;
    // Without an id there is nothing to acknowledge, but the message is delivered all the same.
    QTest::newRow("empty id: not acknowledged") << true << false << Token << RfcBody << "" << RfcPlaintext << false << none;
    QTest::newRow("other token") << true << false << OtherToken << RfcBody << "id1" << QByteArray() << false << none;

    // Encryption required: what does not decrypt is dropped, and
    // acknowledged so that the distributor does not deliver it again.
    QTest::newRow("required: decrypted") << true << true << Token << RfcBody << "id1" << RfcPlaintext << true << none;
    // With encryption required an empty message still gets through, because it was decrypted. The
    // decision rests on success and not on the size of the result.
    QTest::newRow("required: empty content") << true << true << Token << emptyContent << "id1" << QByteArray("") << true << none;
    QTest::newRow("required: tampered") << true << true << Token << tampered << "id1" << QByteArray() << true
                                        << QStringList{tagFailure, dropped};
    QTest::newRow("required: forged plain text") << true << true << Token << forged << "id1" << QByteArray() << true
                                                 << QStringList{tooShort, dropped};
    // Without keys no decryption is attempted, so the warning about dropping stands alone, with no
    // reason before it.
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
    // Set on each new connector, since this property is not stored, and before the message
    // arrives, since it decides what happens to it.
    connector.setEncryptionRequired(encryptionRequired);
    // Answers the renewal that the constructor sent for the stored token. The calls made up to
    // here are then dropped.
    JvmFixture::newEndpoint(Token, QStringLiteral("https://push.example/e"));
    JvmFixture::takeCalls();
    // A second connector with no token never reacts to Token's messages.
    Connector other(QStringLiteral("other"));
    JvmFixture::takeCalls();
    QSignalSpy otherReceived(&other, &Connector::messageReceived);

    // The placeholder differs from an empty list. The later comparison with Calls{} succeeds only
    // if the receiver ran and found no acknowledgement at that time.
    Calls callsBeforeEmission{{QStringLiteral("none yet")}};
    QSignalSpy received(&connector, &Connector::messageReceived);
    QSignalSpy pushed(&connector, &Connector::pushMessageReceived);
    connect(&connector, &Connector::messageReceived, this, [&] {
        // Takes the calls while the signal is being delivered. An acknowledgement sent too early
        // would be caught here and would then be missing from the final check.
        callsBeforeEmission = JvmFixture::takeCalls(); // the acknowledgement comes after
    });
    JvmFixture::message(token, body, messageId);

    QCOMPARE(LogRecorder::takeWarnings(), warnings);
    QCOMPARE(otherReceived.size(), 0);
    // Null means that no signal is expected, and an empty array that is not null means one signal
    // with no bytes. isEmpty() would mix the two up.
    if (emitted.isNull()) {
        QCOMPARE(received.size(), 0);
    } else {
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.at(0).at(0).toByteArray(), emitted);
        QCOMPARE(callsBeforeEmission, Calls{});
        // The same bytes, and whether they were decrypted: a message comes
        // out other than it went in only when it was.
        QCOMPARE(pushed.size(), 1);
        QCOMPARE(pushed.at(0).at(0).toByteArray(), emitted);
        // The flag follows from the row: a body passed on as received equals what is emitted,
        // giving false. The empty content gives true, since its encrypted body is not empty, and
        // the empty body gives false.
        QCOMPARE(pushed.at(0).at(1).toBool(), emitted != body);
    }
    if (emitted.isNull())
        QCOMPARE(pushed.size(), 0);
    // The token can be written as Token because the row for the other token expects no
    // acknowledgement.
    const Calls expected = acknowledged ? Calls{{QStringLiteral("acknowledge"), Token, messageId}}
                                        : Calls{};
    QCOMPARE(JvmFixture::takeCalls(), expected);
}

// TEMP_UNAVAILABLE pauses a registration without ending it; the next sign
// of a working distributor, or the end of the registration, resumes it.
void tst_Connector::temporarilyUnavailable_data()
{
    // Events are words such as "message:own". The changes column counts signals: a pause gives 1,
    // a pause followed by a resume 2.
    QTest::addColumn<QStringList>("events"); // kind:own|other
    QTest::addColumn<bool>("paused");
    QTest::addColumn<int>("changes");
    QTest::addColumn<Connector::State>("state");

    const auto row = [](const char *name, const char *events, bool paused, int changes,
                        Connector::State state) {
        QTest::newRow(name) << QString::fromLatin1(events).split(QLatin1Char(' ')) << paused
                            << changes << state;
    };
    row("own token: paused, registration stays", "pause:own", true, 1, Connector::Registered);
    row("told once however often", "pause:own pause:own", true, 1, Connector::Registered);
    row("another token's", "pause:other", false, 0, Connector::Registered);
    row("a message resumes", "pause:own message:own", false, 2, Connector::Registered);
    // Life from another token's registration says nothing about this one, so the pause stays.
    row("another token's message does not", "pause:own message:other", true, 1,
        Connector::Registered);
    row("a new endpoint resumes", "pause:own endpoint:own", false, 2, Connector::Registered);
    // The end of the registration clears the pause too, so an application is not left with a
    // paused connector that has no registration.
    row("unregistered by the distributor", "pause:own unregistered:own", false, 2,
        Connector::Unregistered);
}

void tst_Connector::temporarilyUnavailable()
{
    QFETCH(QStringList, events);
    QFETCH(bool, paused);
    QFETCH(int, changes);
    QFETCH(Connector::State, state);

    auto connector = makeRegisteredConnector();
    const QString endpoint = connector->endpoint();
    QSignalSpy changed(connector.get(), &Connector::temporarilyUnavailableChanged);
    for (const QString &event : std::as_const(events)) {
        const QString kind = event.section(QLatin1Char(':'), 0, 0);
        // The suffix decides whose event it is; what does not end in ":own" goes to OtherToken.
        const QString token = event.endsWith(QLatin1String(":own")) ? Token : OtherToken;
        if (kind == QLatin1String("pause"))
            JvmFixture::temporarilyUnavailable(token);
        else if (kind == QLatin1String("message"))
            JvmFixture::message(token, "plain", QString());
        else if (kind == QLatin1String("endpoint"))
            JvmFixture::newEndpoint(token, endpoint);
        else if (kind == QLatin1String("unregistered"))
            JvmFixture::unregistered(token);
    }
    LogRecorder::takeWarnings(); // another token's events are logged
    QCOMPARE(connector->isTemporarilyUnavailable(), paused);
    QCOMPARE(connector->property("temporarilyUnavailable").toBool(), paused);
    QCOMPARE(changed.size(), changes);
    // The last signal has to carry the final value, so a receiver that relies on the argument ends
    // up with the same answer as the getter.
    if (changes)
        QCOMPARE(changed.last().at(0).toBool(), paused);
    QCOMPARE(connector->state(), state);
    // A pause must not cost the application its endpoint, which is still valid when the
    // distributor comes back.
    if (state == Connector::Registered)
        QCOMPARE(connector->endpoint(), endpoint);
}

// What an application server takes: the keys in unpadded base64url and the
// Web Push subscription, here with the keys of RFC 8291, section 5.
void tst_Connector::subscription()
{
    writeState(rfcState(Token));
    Connector connector(Service);
    JvmFixture::takeCalls();
    QCOMPARE(connector.serviceName(), Service);
    // 65 octets give 87 characters without padding, and the 16 octets of the authentication secret
    // below give 22.
    QCOMPARE(connector.publicKey(),
             QStringLiteral("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"));
    QCOMPARE(connector.authSecret(), QStringLiteral("BTBZMqHH6r4Tts7J_aSIgg"));
    // An object with keys but no endpoint would be of no use to an application server, so the
    // subscription stays empty until there is an address.
    QCOMPARE(connector.subscription(), QJsonObject()); // no endpoint yet

    const QString endpoint = QStringLiteral("https://push.example/m/chat");
    JvmFixture::newEndpoint(Token, endpoint);
    // QJsonObject keeps its keys sorted, so the compact text is stable and can be compared
    // literally: endpoint before keys, auth before p256dh.
    QCOMPARE(QJsonDocument(connector.subscription()).toJson(QJsonDocument::Compact),
             QByteArray(R"({"endpoint":"https://push.example/m/chat","keys":{"auth":"BTBZMqHH6r4Tts7J_aSIgg",)"
                        R"("p256dh":"BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"}})"));
    const QMetaObject &meta = Connector::staticMetaObject;
    for (const char *property : {"publicKey", "authSecret", "subscription"})
        QVERIFY2(meta.property(meta.indexOfProperty(property)).hasNotifySignal(), property);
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
        // The inner scope matters: QSettings writes its changes at the latest when it is
        // destroyed, and the connector below must find the distributor in the file.
        QSettings settings(statePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Client/Distributor"), QStringLiteral("old.distributor"));
    }
    // The list alternates identifier and display name. The old distributor is still present, so
    // the unregister can be delivered to it; its absence is the subject of distributorRemoved.
    JvmFixture::setUsableDistributors({QStringLiteral("test-distributor"), QStringLiteral("Test"),
                                       QStringLiteral("old.distributor"), QStringLiteral("Old")});
    Connector connector(Service);
    const Calls calls = JvmFixture::takeCalls();
    QCOMPARE(calls.size(), 3); // selectDistributor, unregister, register
    QCOMPARE(calls.at(0).at(0), QStringLiteral("selectDistributor"));
    const QList<QStringList> routed = JvmFixture::takeRoutedCalls();
    // Two entries against three calls above: the selection is not addressed to a distributor and
    // does not appear among the routed calls.
    QCOMPARE(routed.size(), 2);
    QCOMPARE(routed.at(0), (QStringList{QStringLiteral("old.distributor"), QStringLiteral("unregister"), Token}));
    // Compares just the first two fields, because the token after them is made up by the connector
    // and is picked out next.
    QCOMPARE(routed.at(1).mid(0, 2), (QStringList{QStringLiteral("test-distributor"), QStringLiteral("register")}));
    const QString newToken = routed.at(1).at(2);
    // A new token is what separates the two distributors: the old one's late events carry the old
    // token and so miss this connector.
    QVERIFY(newToken != Token);
    // The old token is forgotten without waiting for the old distributor's answer, unlike an
    // unregistration that the application asks for.
    QCOMPARE(JvmFixture::takeForgottenTokens(), Calls{{Token}});
    QCOMPARE(routed.at(1).at(3), QStringLiteral("Chat"));
    QCOMPARE(connector.state(), Connector::Registering);
    QCOMPARE(connector.endpoint(), QString()); // the old distributor's endpoint is gone
    // The old file is gone and the new registration is not stored before its endpoint arrives.
    QVERIFY(!QFile::exists(statePath()));

    // The old distributor's late answers are not this connector's.
    QSignalSpy received(&connector, &Connector::messageReceived);
    // The late answer and the late message must neither disturb the register now in flight nor
    // reach the application.
    JvmFixture::unregistered(Token);
    JvmFixture::message(Token, "late", QStringLiteral("m0"));
    QCOMPARE(received.size(), 0);
    QCOMPARE(connector.state(), Connector::Registering);

    JvmFixture::newEndpoint(newToken, QStringLiteral("https://new.example/e"));
    QCOMPARE(connector.state(), Connector::Registered);
    // The file now names the distributor that holds the token, which is what a later start
    // compares with the current choice.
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
    // The absence is noticed at three moments: when the connector is created, when it wants to
    // unregister, and when a new key makes it replace its registration.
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
        // The "start" row stores a distributor other than the selected one. The other rows store
        // the selected one, so the connector first registers normally and loses it afterwards.
        settings.setValue(QStringLiteral("Client/Distributor"),
                          when == QLatin1String("start") ? QStringLiteral("gone.distributor")
                                                         : QStringLiteral("test-distributor"));
    }
    // For "start" the distributor has to be missing before the constructor runs. The other rows
    // remove it after the registration has been confirmed.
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
        // Answers the renewal, so that no command is in flight when the distributor disappears.
        JvmFixture::newEndpoint(Token, stored.endpoint);
        QCOMPARE(connector->state(), Connector::Registered);
        JvmFixture::takeCalls();
        // Both signals go into one list because their order is part of the check: the endpoint is
        // cleared first, then the state becomes NoDistributor.
        connect(connector.get(), &Connector::endpointChanged, this,
                [&](const QString &e) { signalLog.append(QStringLiteral("endpoint ") + e); });
        connect(connector.get(), &Connector::stateChanged, this, [&](Connector::State s) {
            signalLog.append(QStringLiteral("state ") + QString::fromLatin1(QMetaEnum::fromType<Connector::State>().valueToKey(s)));
        });
        JvmFixture::setMissingDistributors(QStringLiteral("test-distributor"));
        if (when == QLatin1String("unregister")) {
            connector->unregisterClient();
        } else {
            // Would normally send an unregister and queue a register. With the distributor gone
            // neither may be sent, and the queued one must not go to anyone else.
            connector->setVapidPublicKey(VapidKey); // renews: unregister, then register
        }
        QCOMPARE(JvmFixture::takeCalls(), Calls{});
        QCOMPARE(signalLog, (QStringList{QStringLiteral("endpoint "), QStringLiteral("state NoDistributor")}));
    }
    QCOMPARE(LogRecorder::takeWarnings(), QStringList{warning});
    QCOMPARE(connector->state(), Connector::NoDistributor);
    QCOMPARE(connector->endpoint(), QString());
    QVERIFY(!QFile::exists(statePath()));
    // Nobody is left to answer, so no limit may be running. One that expired later would act on a
    // registration that no longer exists.
    QVERIFY(!answerTimer(*connector)->isActive());

    // Requests wait for a distributor, and the old token is not this
    // connector's any more.
    connector->registerClient(QStringLiteral("d"));
    QCOMPARE(JvmFixture::takeCalls(), Calls{});
    QSignalSpy received(connector.get(), &Connector::messageReceived);
    JvmFixture::message(Token, "late", QString());
    QCOMPARE(received.size(), 0);
}

// Walks through registration, message, failure and unregistration with debug output on, then
// searches the collected lines. A step added to the library's logging is covered if one of these
// calls reaches it.
void tst_Connector::debugLinesHoldNoSecrets()
{
    QLoggingCategory::setFilterRules(QStringLiteral("org.veltro.tidewire.client.debug=true"));
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogRecorder::takeLines("org.veltro.tidewire.client");

    auto connector = makeRegisteredConnector();
    // A second connector is there to receive the endpoint event for a token that is not its own
    // and to write the line about a different token.
    Connector other(QStringLiteral("other"));
    // The tail of this address is what must not appear. The log may show the first 28 characters,
    // up to "Secre".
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
    // These checks for expected lines also keep the searches below meaningful: an empty log would
    // pass those without proving anything.
    QVERIFY(lines.contains(QStringLiteral("Removing \"%1\" true").arg(statePath())));
    QVERIFY(lines.contains(QStringLiteral("Selected distributor \"test-distributor\"")));
    QVERIFY(lines.contains(QStringLiteral("Unregistering")));
    const QString all = lines.join(QLatin1Char('\n'));
    // A word from the decrypted message, standing for its content.
    QVERIFY2(!all.contains(QLatin1String("watermelon")), qPrintable(all));
    // The first eight characters, opening brace included, are the prefix the log may show. The
    // remainder must not occur.
    QVERIFY2(!all.contains(Token.mid(8)), qPrintable(all));
    QVERIFY2(!all.contains(QLatin1String("SecretEndpointId")), qPrintable(all));
    // The third value is the start of the ciphertext, which follows the 86 octets of the body's
    // header.
    for (const QByteArray &secret : {RfcPrivateKey, RfcAuthSecret, RfcBody.mid(86, 20)}) {
        // Looks for hexadecimal, base64 and raw octets. The raw form is cut to eight, so that a
        // partial dump is found as well.
        for (const QByteArray &form : {secret.toHex(), secret.toBase64(), secret.left(8)})
            QVERIFY2(!all.toLatin1().contains(form), qPrintable(all));
    }
}

// The limits the README gives: a few seconds for an unregistration, which
// the distributor app answers by itself if at all, a minute for a
// registration, which may need the distributor's server.
constexpr std::chrono::milliseconds UnregisterLimit{5000};
// The two limits differ, so the timer's interval alone tells which command it is waiting for. The
// steps below use that.
constexpr std::chrono::milliseconds RegisterLimit{60000};

// Steps as in commandQueue, and T: the limit passes (it must be running);
// X1: a late unregistration for the first token.
// Calls: r register, u unregister, each with the number of its token in
// order of first use, so "r1 u1 r2" registers anew with a new token.
void tst_Connector::answerLimits_data()
{
    // The letters are R registerClient, U unregisterClient, K a new VAPID key, Q+ a key becomes
    // required, E an endpoint, F a NETWORK failure and X an unregistration. The events go to the
    // token used last.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("calls");
    QTest::addColumn<Connector::State>("state");
    // An empty value means that the timer must not be running after the last step.
    QTest::addColumn<QString>("limit"); // what the running limit waits for, if any

    QTest::newRow("register waits a minute") << "R" << "r1" << Connector::Registering << "register";
    QTest::newRow("unregister waits a few seconds") << "R E U" << "r1 u1" << Connector::Registered << "unregister";
    // Nothing was sent, so there is no answer to wait for and no limit may turn the held request
    // into an error.
    QTest::newRow("held for a VAPID key: no limit") << "Q+ R" << "" << Connector::Unregistered << "";
    QTest::newRow("answered register: limit stops") << "R E" << "r1" << Connector::Registered << "";
    QTest::newRow("failed register: limit stops") << "R F" << "r1" << Connector::Error << "";
    QTest::newRow("answered unregister: limit stops") << "R E U X" << "r1 u1" << Connector::Unregistered << "";
    // The distributor's drop ends the registration but does not answer the register, whose limit
    // goes on running.
    QTest::newRow("dropped while registering: register still waits")
        << "R X" << "r1" << Connector::Unregistered << "register";

    QTest::newRow("silent register: Error") << "R T" << "r1" << Connector::Error << "";
    // The limit ends the register, and the queued unregister follows for the same token. The state
    // stays Error while the second, shorter limit is already running.
    QTest::newRow("silent register: queued unregister goes out")
        << "R U T" << "r1 u1" << Connector::Error << "unregister";
    // Silence is weaker than a refusal: the token is kept, so an endpoint that arrives after the
    // limit still completes the registration.
    QTest::newRow("silent register: late endpoint registers") << "R T E" << "r1" << Connector::Registered << "";
    // The retry repeats the token, giving "r1 r1", because the distributor may have accepted it
    // without saying so. After a reported failure the next register uses a new one.
    QTest::newRow("silent register: retry keeps the token") << "R T R" << "r1 r1" << Connector::Registering << "register";
    QTest::newRow("silent unregister: forgotten") << "R E U T" << "r1 u1" << Connector::Unregistered << "";
    // X1 goes to the first token, which was forgotten at the limit, so it must not disturb the
    // register that follows with the second token.
    QTest::newRow("silent unregister: late answer changes nothing")
        << "R E U T X1 R" << "r1 u1 r2" << Connector::Registering << "register";
    // The limit stands in for the answer: the first token is forgotten and the queued register
    // leaves with a new one, which starts its own limit.
    QTest::newRow("silent unregister: queued register goes out with a new token")
        << "R E U R T" << "r1 u1 r2" << Connector::Registering << "register";
    // A failed token is gone: nothing is left to unregister.
    QTest::newRow("failure, unregister, register") << "R F U R" << "r1 r2" << Connector::Registering << "register";
    // A changed key queues the same pair, unregister then register, so silence must not keep the
    // new key from being used.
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
    // A repeating timer would expire again for a command that has been dealt with already.
    QVERIFY(timer->isSingleShot());
    QStringList tokens; // in order of first use
    QStringList sent;
    for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Read before the step runs, so an event is addressed to a token that was sent in an
        // earlier step.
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
            // The interval was read before this call because expiry can start the next limit. In
            // "R U T" the timer holds 60000 ms before and 5000 ms after it, and the warning
            // belongs to the first.
            QVERIFY2(expireAnswerLimit(connector), "no limit was running");
            const QString warning = QStringLiteral("The distributor did not answer the registration.");
            QCOMPARE(LogRecorder::takeWarnings(),
                     registering ? QStringList{LogRecorder::client(warning)} : QStringList{});
        }
        else
            QFAIL(qPrintable(step));
        for (const QStringList &call : JvmFixture::takeCalls()) {
            // A token gets its number when it is first seen, so a repeated token keeps its number
            // and "r1 u1 r2" shows where a new one was made.
            if (!tokens.contains(call.at(1)))
                tokens.append(call.at(1));
            sent.append(call.first().left(1) + QString::number(tokens.indexOf(call.at(1)) + 1));
        }
    }
    QCOMPARE(sent.join(QLatin1Char(' ')), calls);
    QCOMPARE(connector.state(), state);
    // In these rows Error comes either from the F step, which reports NETWORK, or from an expired
    // limit, which reports NoAnswer. The presence of F in the steps tells which one to expect.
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
    // Starts with nothing in flight, so the unregister is sent at once and the limit that expires
    // is its own.
    auto connector = makeRegisteredConnector();
    QSignalSpy endpointChanged(connector.get(), &Connector::endpointChanged);
    QSignalSpy stateChanged(connector.get(), &Connector::stateChanged);
    connector->unregisterClient();
    QCOMPARE(JvmFixture::takeCalls(), (Calls{{QStringLiteral("unregister"), Token}}));
    QVERIFY(expireAnswerLimit(*connector));

    QCOMPARE(connector->state(), Connector::Unregistered);
    QCOMPARE(connector->endpoint(), QString());
    // The application hears of the loss once, with an empty endpoint, the same as after a real
    // answer.
    QCOMPARE(endpointChanged.size(), 1);
    QCOMPARE(endpointChanged.at(0).at(0).toString(), QString());
    QCOMPARE(stateChanged.size(), 1);
    QVERIFY(!QFile::exists(statePath()));
    QCOMPARE(LogRecorder::takeWarnings(), QStringList{}); // silence here is normal

    // Answers that still come for the forgotten token change nothing.
    JvmFixture::unregistered(Token);
    // For a token still in use without an endpoint this reason would cause a retry. The check for
    // no calls at the end shows that none is made here.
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
    // The first connector is destroyed before this one is created for the same service, so the
    // second starts from what is on disk alone.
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

// A receiver may delete the connector while it is emitting. Code that runs after the signal must
// then leave the members alone and send nothing more, even with a command waiting in the queue.
void tst_Connector::receiverDestroysConnectorAtLimit()
{
    QFETCH(bool, unregistering);
    // release() gives up ownership because the receiver deletes the object; a unique_ptr would
    // delete it a second time.
    auto *connector = makeRegisteredConnector().release();
    // QPointer becomes null when the connector dies. It answers whether the receiver ran, and it
    // makes the cleanup below harmless after that, since deleting null does nothing.
    QPointer<Connector> alive(connector);
    // A failed check leaves no connector whose receiver outlives this frame.
    const auto cleanup = qScopeGuard([&alive] { delete alive.data(); });
    if (unregistering) {
        connector->unregisterClient();
        // Leaves a command in the queue, so that the connector has something to send after the
        // signal if it wrongly carried on.
        connector->registerClient(QStringLiteral("queued behind"));
        connect(connector, &Connector::endpointChanged, this, [connector] { delete connector; });
    } else {
        JvmFixture::registrationFailed(Token, QString());
        connector->registerClient(QStringLiteral("d"));
        connector->unregisterClient(); // queued behind
        connect(connector, &Connector::stateChanged, this, [connector] { delete connector; });
    }
    JvmFixture::takeCalls();
    // The connector behind this reference is destroyed during the call, so from here on just the
    // QPointer may be consulted.
    QVERIFY(expireAnswerLimit(*connector));
    QVERIFY(!alive);
    QCOMPARE(JvmFixture::takeCalls(), Calls{}); // the queued command died with it
    LogRecorder::takeWarnings();
}

void tst_Connector::vapidKeyForms_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("kept"); // what vapidPublicKey() returns
    // For the refused rows the number is also the count of warnings that the test expects.
    QTest::addColumn<int>("refusal"); // 0: sent; 1: refused; 2: refused after OpenSSL's error

    // Offset 21 is where the sender's public key starts in the body's header, after 16 octets of
    // salt, 4 of record size and 1 of key length. VapidKey is this same point in unpadded
    // base64url.
    const QByteArray point = RfcBody.mid(21, 65);
    const auto url = [](const QByteArray &bytes) {
        return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    QTest::newRow("unpadded base64url") << VapidKey << VapidKey << 0;
    QTest::newRow("padded base64url")
        << QString::fromLatin1(point.toBase64(QByteArray::Base64UrlEncoding)) << VapidKey << 0;
    // Standard base64 uses "+" and "/" where the URL alphabet has "-" and "_". The key is kept in
    // the URL form regardless of how it was given.
    QTest::newRow("standard base64, padded") << QString::fromLatin1(point.toBase64()) << VapidKey << 0;
    QTest::newRow("wrapped in whitespace")
        << QStringLiteral(" ") + VapidKey.left(40) + QStringLiteral("\r\n\t") + VapidKey.mid(40) + QStringLiteral("\n")
        << VapidKey << 0;
    // Whitespace is removed before anything else, so this counts as no key at all, and the
    // registration goes out without one.
    QTest::newRow("whitespace only: no key") << QStringLiteral(" \n") << QString() << 0;

    QByteArray offCurve = point;
    // Index 64 is the last octet of the y coordinate. One x belongs to at most two values of y,
    // and this altered one is neither, so length and prefix are right and the point itself is not.
    offCurve[64] = char(offCurve.at(64) ^ 1);
    QByteArray compressed = point.left(33);
    // The compressed form keeps x and puts the parity of y into the prefix: 2 for even, 3 for odd.
    // It names a real point, but not in the required encoding.
    compressed[0] = char(0x02 | (point.at(64) & 1));
    // The last of 87 characters carries 2 bits of the point and 4 zero bits.
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    QString strayBits = VapidKey;
    // 65 octets are 520 bits. The first 86 characters carry 516 of them, so the last has 4 bits of
    // the point and two zero bits below. Its index is a multiple of four, so the next character
    // exists and sets the lowest unused bit. A lenient decoder would return the same point.
    strayBits[86] = QLatin1Char(alphabet.at(alphabet.indexOf(VapidKey.at(86).toLatin1()) + 1));
    // An unusable key is kept as it was given, so the application can read back what it set. Its
    // form passes, and the refusal comes from OpenSSL's check of the point.
    QTest::newRow("not on the curve") << url(offCurve) << url(offCurve) << 2;
    QTest::newRow("compressed point") << url(compressed) << url(compressed) << 1;
    // The remaining 64 octets are untouched, so the prefix is the one reason for refusing this
    // key.
    QTest::newRow("other prefix") << url('\x05' + point.mid(1)) << url('\x05' + point.mid(1)) << 1;
    QTest::newRow("one octet short") << url(point.left(64)) << url(point.left(64)) << 1;
    QTest::newRow("stray bits in the last character") << strayBits << strayBits << 1;
    // Padding may stand at the end and not in the middle. A decoder that skips it would accept the
    // text as the usual key.
    QTest::newRow("padding inside")
        << VapidKey.left(40) + QStringLiteral("=") + VapidKey.mid(40) << VapidKey.left(40) + QStringLiteral("=") + VapidKey.mid(40) << 1;
    QTest::newRow("not base64") << QStringLiteral("BVapid!Key") << QStringLiteral("BVapid!Key") << 1;
    // The length is still 87 characters. The last one has no Latin-1 equivalent, so it has to be
    // refused and not quietly replaced.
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
    // A new connector has no key, so the row that comes down to no key changes nothing and expects
    // no signal.
    QCOMPARE(keyChanged.size(), kept.isEmpty() ? 0 : 1);
    // Another spelling of the same key is no change.
    connector.setVapidPublicKey(kept);
    // Going from the kept spelling back to the given one must not count as a change. For a
    // registered connector a false change would cost an unregister and a new register.
    connector.setVapidPublicKey(given);
    QCOMPARE(keyChanged.size(), kept.isEmpty() ? 0 : 1);

    connector.registerClient(QStringLiteral("d"));
    const Calls calls = JvmFixture::takeCalls();
    if (refusal == 0) {
        QCOMPARE(calls.size(), 1);
        // The token cannot be known beforehand and is copied from the call itself. Method,
        // description and key are what this compares.
        QCOMPARE(calls.at(0), registerCall(calls.at(0).at(1), QStringLiteral("d"), kept));
        JvmFixture::newEndpoint(calls.at(0).at(1), QStringLiteral("https://push.example/e"));
        // The stored key is the normalized form, so a restart does not see a different spelling.
        QCOMPARE(readState().value(QStringLiteral("VapidPublicKey")).toString(), kept);
        return;
    }
    // Not sent: a distributor would ignore it and the connector would wait.
    QCOMPARE(calls, Calls{});
    QCOMPARE(connector.state(), Connector::Error);
    QCOMPARE(connector.registrationFailure(), Connector::UnusableVapidKey);
    // One change, straight to Error: the state does not pass through Registering, as nothing was
    // sent.
    QCOMPARE(stateChanged.size(), 1);
    QVERIFY(!answerTimer(connector)->isActive());
    QStringList warnings = LogRecorder::takeWarnings();
    QCOMPARE(warnings.size(), refusal);
    // Takes OpenSSL's line off the front, so that both kinds of refusal end with the same single
    // warning for the comparison below. The size check before it ensures that there is a line to
    // take.
    if (refusal == 2)
        QVERIFY2(warnings.takeFirst().startsWith(LogRecorder::client(QStringLiteral("error:"))), "OpenSSL's reason");
    QCOMPARE(warnings, QStringList{LogRecorder::client(QStringLiteral(
                           "Not registering: the VAPID public key is not an uncompressed P-256 point in base64url."))});

    // With a usable key the next registration goes out.
    connector.setVapidPublicKey(VapidKey);
    connector.registerClient(QStringLiteral("d"));
    const Calls retry = JvmFixture::takeCalls();
    QCOMPARE(retry.size(), 1);
    // Field 3 of a register call is the key, after the method, the token and the description.
    QCOMPARE(retry.at(0).at(3), VapidKey);
    QCOMPARE(connector.state(), Connector::Registering);
}

// Creates a QCoreApplication without any GUI, so the test runs where there is no display. The moc
// file included below holds the meta-object code of the class, which is needed here because the
// class is declared in a source file.
QTEST_GUILESS_MAIN(tst_Connector)
#include "tst_connector.moc"
