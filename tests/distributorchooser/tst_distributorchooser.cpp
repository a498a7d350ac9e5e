// SPDX-License-Identifier: LGPL-2.1-or-later
// DistributorChooser: the distributors it lists, the choice it saves and
// the connectors it moves, the distributor link, and a chooser on another
// thread. Connectors in a real JVM with the Java doubles, as in
// tst_connector.

#include "../common/connectortestcase.h"

// Drives DistributorChooser through scripted situations: a test function sets up the Java doubles
// with JvmFixture, acts on a chooser, and then compares signals, recorded Java calls, calls routed
// to distributors and logged warnings. The take functions hand over what was recorded since they
// were last called, so a test empties them after its setup, and the order of takes and actions
// decides what a later count means. Saving a name reaches live connectors before saveDistributor()
// returns when they share the chooser's thread, while savedDistributorChanged and linkFinished
// arrive through the event loop and have to be waited for.
class tst_DistributorChooser : public ConnectorTestCase
{
    Q_OBJECT

private Q_SLOTS:
    void chooserListsAndSaves();
    void chooserMovesConnectors();
    void chooserAfterRemoval();
    void chooserLink_data();
    void chooserLink();
    void chooserAndConnectorOnAnotherThread();
    void distributorNamesInTheLog();
};

// Saves one name twice, tries two names that are refused, then forgets the choice. The calls are
// taken once, at the end, so the last comparison covers the whole sequence.
void tst_DistributorChooser::chooserListsAndSaves()
{
    using Tidewire::DistributorChooser;
    // The list is flat: package name, label, package name, label. The null label of the second
    // pair makes label() fall back to the package name.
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
    // Saving the name already saved still returns true, but neither emits a second signal nor
    // makes a second Java call.
    QVERIFY(chooser.saveDistributor(QStringLiteral("io.example.ntfy"))); // no change
    // wait() succeeds for an emission that comes while it runs, so this also shows that the signal
    // was not emitted inside saveDistributor().
    QVERIFY(changed.wait());
    // Gives a second queued signal the chance to arrive; without this step the count of 1 could be
    // taken too early to notice it.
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
    // The getter is already empty here, before the signal for the change has been delivered.
    QCOMPARE(chooser.savedDistributor(), QString());
    QVERIFY(changed.wait());
    QCOMPARE(changed.size(), 2);
    // Of the four save attempts one reached Java: the repeated name and the two refused ones left
    // no call.
    QCOMPARE(JvmFixture::takeCalls(),
             (Calls{{QStringLiteral("saveDistributor"), QStringLiteral("io.example.ntfy")},
                    {QStringLiteral("forgetDistributor")}}));
}

// The user picks another distributor while the application runs: every
// live registration moves, with a new token, and is told.
void tst_DistributorChooser::chooserMovesConnectors()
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
    // No event loop has run since saveDistributor(), so both calls were made inside it. The old
    // token is unregistered with the old distributor before the new registration goes out.
    QCOMPARE(routed.size(), 2);
    QCOMPARE(routed.at(0), (QStringList{QStringLiteral("test-distributor"), QStringLiteral("unregister"), Token}));
    QCOMPARE(routed.at(1).mid(0, 2), (QStringList{QStringLiteral("other.distributor"), QStringLiteral("register")}));
    // A routed call lists the distributor, the action and the token, in that order; a registration
    // has the text given to registerClient() as its fourth entry.
    const QString newToken = routed.at(1).at(2);
    QVERIFY(newToken != Token);
    // The single emission carries an empty endpoint: the old address is withdrawn at the move, and
    // a new one exists only after the new distributor answers.
    QCOMPARE(aEndpoint.size(), 1);
    QCOMPARE(aEndpoint.at(0).at(0).toString(), QString());
    QCOMPARE(a->state(), Connector::Registering);
    QCOMPARE(b->state(), Connector::Unregistered);
    // A connector that was not registered is left alone by the move, without even a passing state
    // change.
    QCOMPARE(bState.size(), 0);

    // The new registration is the new distributor's; what the old one still
    // sends is not taken.
    JvmFixture::newEndpoint(Token, QStringLiteral("https://old.example/late"));
    LogRecorder::takeWarnings();
    QCOMPARE(a->endpoint(), QString());
    JvmFixture::newEndpoint(newToken, QStringLiteral("https://other.example/e"));
    LogRecorder::takeWarnings();
    QCOMPARE(a->state(), Connector::Registered);
    // The stored state names the new distributor as well, not just the object in memory.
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
void tst_DistributorChooser::chooserAfterRemoval()
{
    using Tidewire::DistributorChooser;
    auto connector = makeRegisteredConnector();
    JvmFixture::setMissingDistributors(QStringLiteral("test-distributor"));
    // The registration is dropped first, so the next registerClient() has to find a distributor
    // afresh, and the one it had is now missing.
    connector->unregisterClient();
    connector->registerClient(QStringLiteral("again"));
    QCOMPARE(connector->state(), Connector::NoDistributor);
    LogRecorder::takeWarnings();
    // The attempt without a distributor sent no command; the routed calls left over from the setup
    // are discarded next, so that the later count of 1 belongs to the chooser.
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
    // The text comes from the registerClient() call that ended in NoDistributor: the connector
    // kept it and used it once a distributor was saved.
    QCOMPARE(routed.at(0).at(3), QStringLiteral("again"));
    // The spy was made while the connector was in NoDistributor, so it sees the way out in two
    // steps: Unregistered, then Registering.
    QCOMPARE(stateChanged.size(), 2);
    QCOMPARE(stateChanged.at(0).at(0).value<Connector::State>(), Connector::Unregistered);
    QCOMPARE(stateChanged.at(1).at(0).value<Connector::State>(), Connector::Registering);
}

// Each row pairs what Java reports with what the chooser makes of it. Code 0 alone is not enough
// for Chosen: with 0 and "other.distributor" the name is saved, but with 0 and an empty name, or
// one that is not among the usable distributors, the result is Unavailable and nothing is saved.
void tst_DistributorChooser::chooserLink_data()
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

// Runs one link from start to result for a data row, then registers a connector to see which
// distributor it really uses.
void tst_DistributorChooser::chooserLink()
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
    // Starting the link makes one Java call and saves nothing yet; the result comes separately,
    // through finishLink().
    QCOMPARE(JvmFixture::takeCalls(), Calls{{QStringLiteral("startLink")}});

    JvmFixture::finishLink(javaResult, javaDistributor);
    QVERIFY(finished.wait());
    // The second chooser may get its signal before or after the first, so this polls where another
    // wait() could miss an emission that has already happened.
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
    // Without a saved choice the connector registers with "test-distributor", so a canceled or
    // failed link does not keep it from registering.
    QCOMPARE(routed.at(0).at(0), saved.isEmpty() ? QStringLiteral("test-distributor") : saved);
}

// The chooser on the application's thread, the connector on a worker: the
// move and the link's result each run on the thread of their object.
void tst_DistributorChooser::chooserAndConnectorOnAnotherThread()
{
    using Tidewire::DistributorChooser;
    auto connector = makeRegisteredConnector();
    JvmFixture::takeRoutedCalls();
    JvmFixture::setUsableDistributors({QStringLiteral("test-distributor"), QStringLiteral("Test"),
                                       QStringLiteral("other.distributor"), QStringLiteral("Other")});
    QThread worker;
    worker.start();
    // A QThread must not be destroyed while it runs, and a failed check returns from the test
    // early. The guard is declared after the thread, so it stops the worker before the thread
    // object goes.
    const auto stop = qScopeGuard([&] {
        worker.quit();
        worker.wait();
    });
    connector->moveToThread(&worker);
    QMutex mutex;
    QList<QThread *> threads;
    // The direct connection runs the lambda on whichever thread emits, so the recorded thread is
    // the emitter's. A queued one would run on the connector's thread and hide an emission from
    // the wrong one.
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
    // The worker makes the two calls while this thread polls, so one take may hold just the first.
    // Adding each take to the list keeps it until the second arrives.
    QTRY_COMPARE((routed += JvmFixture::takeRoutedCalls()).size(), 2);
    QCOMPARE(routed.at(0), (QStringList{QStringLiteral("test-distributor"), QStringLiteral("unregister"), Token}));
    QCOMPARE(routed.at(1).mid(0, 2), (QStringList{QStringLiteral("other.distributor"), QStringLiteral("register")}));
    {
        const QMutexLocker lock(&mutex);
        QCOMPARE(threads, QList<QThread *>{&worker});
    }
    const QPointer<Connector> alive(connector.get());
    // The connector lives on the worker, so its deletion is queued there and ownership is released
    // first. The QPointer turns null once it is destroyed, which has to happen before the guard
    // ends the worker's event loop.
    QMetaObject::invokeMethod(connector.release(), &QObject::deleteLater);
    QTRY_VERIFY(!alive);
}

// A name from elsewhere is quoted in a warning as paths are: a line break
// cannot forge a second line, and a huge name is cut short.
void tst_DistributorChooser::distributorNamesInTheLog()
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
    // The shortened name is followed by its full length, so the warning still tells how long the
    // name was.
    QVERIFY2(warnings.at(1).contains(QLatin1String("\"... (100000 characters): it is not")),
             qPrintable(warnings.at(1)));
}

// Runs the tests with a QCoreApplication and no GUI; its event loop is what delivers the signals
// they wait for.
QTEST_GUILESS_MAIN(tst_DistributorChooser)
#include "tst_distributorchooser.moc"
