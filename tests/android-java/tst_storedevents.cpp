// SPDX-License-Identifier: LGPL-2.1-or-later
// The Java classes that applications carry, on stand-ins of the Android
// classes, and the library's natives in one real JVM, in the order in which
// an application meets them when Android starts its process for a push:
// broadcasts arrive before the library is loaded, then before the
// application has made its connector, then while the connector is being
// made; the connector receives them all, in order, once its event loop
// runs, and the ones that come after its claim behind them.
//
// The functions run in their order and share the JVM and the store.

#include "../common/logrecorder.h"
#include "../common/testjvm.h"

#include <Tidewire/Connector>

#include <QtCore/QDir>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <algorithm>
#include <memory>

using Tidewire::Connector;

namespace {

const QString Service = QStringLiteral("chat");
const QString Token = QStringLiteral("{00000000-0000-4000-8000-00000000000a}");
const QString OtherToken = QStringLiteral("{00000000-0000-4000-8000-00000000000b}");
const QString Endpoint = QStringLiteral("https://push.example/UP?token=stored");
constexpr char SceneClass[] = "org/veltro/tidewire/Scene";

} // namespace

class tst_StoredEvents : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void beforeTheLibraryIsLoaded();
    void beforeTheApplicationMakesItsConnector();
    void connectorReceivesThemInOrder();
    void orderHoldsWhileBroadcastsKeepComing();

private:
    void callScene(const char *method, const char *signature, const QString &token, int count = 0);
    // Scene.receive or Scene.receiveOnThread with a broadcast.
    void receive(const char *method, const QString &action, const QString &token,
                 const QString &text, const QByteArray &bytes, const QString &id);
    QStringList strings(const char *method, const char *argument = nullptr);
    int stored();
    bool failed(); // a Java exception, printed and cleared

    QTemporaryDir m_dir;
    EmbeddedJvm m_jvm;
    std::unique_ptr<LogRecorder> m_log;
    std::unique_ptr<Connector> m_connector;
    QStringList m_seen; // what the application's slots saw, in order
};

void tst_StoredEvents::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Qt's configuration folder on Android: files/settings. The receiver
    // makes its list of registered tokens from the state files there.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("files/settings"))));
    // The application registered in an earlier run: its token is stored.
    QSettings state(m_dir.filePath(QStringLiteral("files/settings/tidewire-")) + Service,
                    QSettings::IniFormat);
    state.setValue(QStringLiteral("Client/Token"), Token);
    state.sync();

    QString error;
    QVERIFY2(TestJvm::start(m_jvm, QString::fromUtf8(TIDEWIRE_ANDROID_CLASSES).split(QLatin1Char('|')),
                            &error, EmbeddedJvm::LoadHook::Later),
             qPrintable(error));
    JNIEnv *env = m_jvm.env();
    const jclass scene = env->FindClass(SceneClass);
    QVERIFY(!failed());
    const QString folder = m_dir.filePath(QStringLiteral("no_backup"));
    const QString files = m_dir.filePath(QStringLiteral("files"));
    const jstring path = env->NewString(reinterpret_cast<const jchar *>(folder.utf16()),
                                        jsize(folder.size()));
    const jstring filesPath = env->NewString(reinterpret_cast<const jchar *>(files.utf16()),
                                             jsize(files.size()));
    env->CallStaticVoidMethod(
        scene, env->GetStaticMethodID(scene, "start", "(Ljava/lang/String;Ljava/lang/String;I)V"),
        path, filesPath, jint(34));
    env->DeleteLocalRef(path);
    env->DeleteLocalRef(filesPath);
    env->DeleteLocalRef(scene);
    QVERIFY(!failed());
    m_log = std::make_unique<LogRecorder>();
}

void tst_StoredEvents::cleanupTestCase()
{
    m_connector.reset();
    m_log.reset();
    const QStringList warnings = TestJvm::jniWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    QString error;
    QVERIFY2(TestJvm::destroy(m_jvm, &error), qPrintable(error));
}

// Android started the process for the broadcasts, right after an update
// of the application; Qt is not running. The token of the state file is
// the application's, so its events are kept and a message with an id
// acknowledged; each message binds the wake service. An event for a token
// the application never registered is ignored.
void tst_StoredEvents::beforeTheLibraryIsLoaded()
{
    receive("receive", QStringLiteral("NEW_ENDPOINT"), Token, Endpoint, {}, QStringLiteral("ep-1"));
    receive("receive", QStringLiteral("MESSAGE"), Token, {}, "first", QStringLiteral("m-1"));
    receive("receive", QStringLiteral("MESSAGE"), Token, {}, "second", {});
    receive("receive", QStringLiteral("MESSAGE"), OtherToken, {}, "for another", QStringLiteral("m-9"));
    // The log first: it names what went wrong, where counts only differ.
    const QStringList log = strings("takeLog", "");
    const auto count = [&log](const char *prefix) {
        return std::count_if(log.cbegin(), log.cend(), [prefix](const QString &line) {
            return line.startsWith(QLatin1String(prefix));
        });
    };
    const QByteArray logged = log.join(QLatin1Char('\n')).toUtf8();
    QVERIFY2(count("I/Tidewire: Made the registration record from 1 registration of the client state files") == 1, logged);
    QVERIFY2(count("I/Tidewire: Native library not loaded: keeping ") == 3, logged);
    QVERIFY2(count("W/Tidewire: Ignoring MESSAGE for a token this application did not register") == 1, logged);
    QCOMPARE(stored(), 3);
    QCOMPARE(strings("acknowledgements"),
             (QStringList{Token + QStringLiteral(" ep-1"), Token + QStringLiteral(" m-1")}));
    QCOMPARE(strings("serviceCalls"),
             (QStringList{QStringLiteral("bind org.veltro.tidewire.WakeService auto-create"),
                          QStringLiteral("bind org.veltro.tidewire.WakeService auto-create")}));
}

// The library is loaded; the application has not made its connector yet.
// A new message is kept too, and wakes the other process: no connector
// here can take it.
void tst_StoredEvents::beforeTheApplicationMakesItsConnector()
{
    QString error;
    QVERIFY2(m_jvm.runLoadHook(&error), qPrintable(error));
    receive("receiveOnThread", QStringLiteral("MESSAGE"), Token, {}, "third", QStringLiteral("m-3"));
    const QStringList log = strings("takeLog", "");
    QVERIFY2(std::count_if(log.cbegin(), log.cend(),
                           [](const QString &line) {
                               return line.startsWith(QLatin1String(
                                   "I/Tidewire: No connector here can take it now: keeping MESSAGE"));
                           })
                 == 1,
             qPrintable(log.join(QLatin1Char('\n'))));
    QCOMPARE(stored(), 4);
    QCOMPARE(strings("acknowledgements").last(), Token + QStringLiteral(" m-3"));
    QCOMPARE(strings("serviceCalls").size(), 3);
}

void tst_StoredEvents::connectorReceivesThemInOrder()
{
    // main() makes the connector; no distributor is reachable from this
    // desktop JVM, which changes nothing for the events of its token.
    m_connector = std::make_unique<Connector>(Service);
    QCOMPARE(LogRecorder::takeWarnings(),
             QStringList{LogRecorder::client(QStringLiteral("No UnifiedPush distributor found."))});
    connect(m_connector.get(), &Connector::endpointChanged, this,
            [this](const QString &endpoint) { m_seen << QStringLiteral("endpoint ") + endpoint; });
    connect(m_connector.get(), &Connector::messageReceived, this,
            [this](const QByteArray &message) { m_seen << QString::fromUtf8(message); });
    // A broadcast on Android's main thread before control is back in the
    // application's event loop: the connector has not claimed its token yet.
    receive("receiveOnThread", QStringLiteral("MESSAGE"), Token, {}, "fourth", QStringLiteral("m-4"));
    QCOMPARE(stored(), 5);
    QCOMPARE(m_seen, QStringList{});

    QCoreApplication::processEvents();
    QCOMPARE(m_seen, (QStringList{QStringLiteral("endpoint https://push.example/message?token=stored"),
                                  QStringLiteral("first"), QStringLiteral("second"),
                                  QStringLiteral("third"), QStringLiteral("fourth")}));
    QCOMPARE(m_connector->state(), Connector::Registered);
    QCOMPARE(stored(), 0);
    QCOMPARE(strings("takeLog", "D/Tidewire: Delivering 5 stored events").size(), 1);

    // Claimed now: a broadcast is stored, the connector told, and it takes
    // the message from the store on its thread.
    receive("receiveOnThread", QStringLiteral("MESSAGE"), Token, {}, "fifth", QStringLiteral("m-5"));
    QTRY_COMPARE(m_seen.size(), 6);
    QCOMPARE(m_seen.last(), QStringLiteral("fifth"));
    QCOMPARE(stored(), 0);

    // Every message was acknowledged once, when it was stored.
    QCOMPARE(strings("acknowledgements"),
             (QStringList{Token + QStringLiteral(" ep-1"), Token + QStringLiteral(" m-1"),
                          Token + QStringLiteral(" m-3"), Token + QStringLiteral(" m-4"),
                          Token + QStringLiteral(" m-5")}));
    // The fourth came before the claim; the fifth woke nothing.
    QCOMPARE(strings("serviceCalls").size(), 4);
    QCOMPARE(LogRecorder::takeWarnings(), QStringList{});
}

// Broadcasts keep coming on Android's main thread while the application
// makes a connector and it claims its token: every one is stored first,
// some wait there until the claim, the others are handed over as they come,
// and whichever way each went, the connector gets every one once, in the order in which they
// came.
void tst_StoredEvents::orderHoldsWhileBroadcastsKeepComing()
{
    const QString service = QStringLiteral("stream");
    const QString token = QStringLiteral("{00000000-0000-4000-8000-00000000000c}");
    QSettings state(m_dir.filePath(QStringLiteral("files/settings/tidewire-")) + service, QSettings::IniFormat);
    state.setValue(QStringLiteral("Client/Token"), token);
    state.sync();
    // Registered by this run: the list was made before the state file.
    callScene("register", "(Ljava/lang/String;)V", token);
    constexpr int Count = 300;
    const int storedBefore = stored();
    strings("takeLog", "");
    callScene("startStream", "(Ljava/lang/String;I)V", token, Count);
    // The stream is under way, and kept (one file may still be written).
    if (!QTest::qWaitFor([&] { return stored() >= storedBefore + 21; }, 5000)) {
        const QStringList log = strings("takeLog", "");
        QFAIL(qPrintable(QStringLiteral("%1 of the stream's messages were stored. The Java side's "
                                        "last lines:\n%2")
                             .arg(stored() - storedBefore)
                             .arg(log.mid(qMax(0, int(log.size()) - 30)).join(QLatin1Char('\n')))));
    }

    Connector connector(service);
    QCOMPARE(LogRecorder::takeWarnings(),
             QStringList{LogRecorder::client(QStringLiteral("No UnifiedPush distributor found."))});
    QStringList received;
    connect(&connector, &Connector::messageReceived, this,
            [&](const QByteArray &message) { received << QString::fromUtf8(message); });
    // Moments are enough for 300 messages over JNI. A wait in which none
    // arrives means that messages were lost or kept for good: the test says
    // so then, with what the Java side logged, which names the cause.
    for (qsizetype before = -1; received.size() != Count && received.size() != before;) {
        before = received.size();
        (void)QTest::qWaitFor([&] { return received.size() == Count; }, 5000);
    }
    callScene("joinStream", "()V", {});
    if (received.size() != Count) {
        const QStringList log = strings("takeLog", "");
        QFAIL(qPrintable(QStringLiteral("%1 of %2 messages arrived, then none for 5 s; %3 still "
                                        "in the store. The Java side's last lines:\n%4")
                             .arg(received.size())
                             .arg(Count)
                             .arg(stored() - storedBefore)
                             .arg(log.mid(qMax(0, int(log.size()) - 30)).join(QLatin1Char('\n')))));
    }
    QStringList expected;
    for (int i = 0; i < Count; ++i)
        expected << QString::number(i);
    QCOMPARE(received, expected);
    QCOMPARE(stored(), storedBefore);
    // Both ways were taken.
    const int kept = int(strings("takeLog", "I/Tidewire: No connector here can take it now: keeping MESSAGE").size());
    QVERIFY2(kept >= 20 && kept < Count, qPrintable(QString::number(kept)));
    QCoreApplication::processEvents();
    QCOMPARE(received.size(), Count);
}

void tst_StoredEvents::callScene(const char *method, const char *signature, const QString &token,
                                 int count)
{
    JNIEnv *env = m_jvm.env();
    QVERIFY(env->PushLocalFrame(16) == JNI_OK);
    const jclass scene = env->FindClass(SceneClass);
    const jmethodID id = env->GetStaticMethodID(scene, method, signature);
    if (token.isNull()) {
        env->CallStaticVoidMethod(scene, id);
    } else {
        env->CallStaticVoidMethod(
            scene, id,
            env->NewString(reinterpret_cast<const jchar *>(token.utf16()), jsize(token.size())),
            jint(count));
    }
    const bool javaFailed = failed();
    env->PopLocalFrame(nullptr);
    QVERIFY(!javaFailed);
}

void tst_StoredEvents::receive(const char *method, const QString &action, const QString &token,
                               const QString &text, const QByteArray &bytes, const QString &id)
{
    JNIEnv *env = m_jvm.env();
    QVERIFY(env->PushLocalFrame(16) == JNI_OK);
    const auto string = [env](const QString &s) {
        return s.isNull() ? nullptr
                          : env->NewString(reinterpret_cast<const jchar *>(s.utf16()), jsize(s.size()));
    };
    jbyteArray array = nullptr;
    if (!bytes.isNull()) {
        array = env->NewByteArray(jsize(bytes.size()));
        env->SetByteArrayRegion(array, 0, jsize(bytes.size()),
                                reinterpret_cast<const jbyte *>(bytes.constData()));
    }
    const jclass scene = env->FindClass(SceneClass);
    const jmethodID call = scene ? env->GetStaticMethodID(
                               scene, method,
                               "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;[BLjava/lang/String;)V")
                                 : nullptr;
    if (call)
        env->CallStaticVoidMethod(scene, call, string(action), string(token), string(text), array,
                                  string(id));
    const bool javaFailed = failed();
    env->PopLocalFrame(nullptr);
    QVERIFY(!javaFailed);
}

QStringList tst_StoredEvents::strings(const char *method, const char *argument)
{
    JNIEnv *env = m_jvm.env();
    QStringList result;
    if (env->PushLocalFrame(64) != JNI_OK)
        return result;
    const jclass scene = env->FindClass(SceneClass);
    jobjectArray array = nullptr;
    if (argument) {
        const jmethodID id = env->GetStaticMethodID(scene, method, "(Ljava/lang/String;)[Ljava/lang/String;");
        array = static_cast<jobjectArray>(env->CallStaticObjectMethod(scene, id, env->NewStringUTF(argument)));
    } else {
        const jmethodID id = env->GetStaticMethodID(scene, method, "()[Ljava/lang/String;");
        array = static_cast<jobjectArray>(env->CallStaticObjectMethod(scene, id));
    }
    if (!failed() && array) {
        for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
            const auto item = static_cast<jstring>(env->GetObjectArrayElement(array, i));
            result.append(TestJvm::text(env, item));
            env->DeleteLocalRef(item);
        }
    }
    env->PopLocalFrame(nullptr);
    return result;
}

int tst_StoredEvents::stored()
{
    JNIEnv *env = m_jvm.env();
    const jclass scene = env->FindClass(SceneClass);
    const jint count = env->CallStaticIntMethod(scene, env->GetStaticMethodID(scene, "stored", "()I"));
    env->DeleteLocalRef(scene);
    return failed() ? -1 : count;
}

bool tst_StoredEvents::failed()
{
    JNIEnv *env = m_jvm.env();
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

QTEST_GUILESS_MAIN(tst_StoredEvents)
#include "tst_storedevents.moc"
