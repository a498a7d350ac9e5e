// SPDX-License-Identifier: LGPL-2.1-or-later
// The load hook and the message native on a fake JavaVM/JNIEnv whose
// unused functions abort, so that every JNI call the library makes is
// counted. The load flag is process-wide: CTest runs each test function in
// a process of its own.

#include "../common/logrecorder.h"

#include <Tidewire/Connector>

#include <QtCore/QHash>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include <jni.h>

extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace {

QHash<QByteArray, int> calls;
jint getEnvResult = JNI_OK;
jclass findClassResult = reinterpret_cast<jclass>(0x1000);
jint registerNativesResult = 0;
QList<JNINativeMethod> registered; // every method of every successful call
jint releaseMode = -1;
jbyte elements[] = {'b', 'o', 'd', 'y'};
bool elementsAvailable = true;
// A Java exception pending, as the JVM leaves one after each failed call
// below; a native that returns with one pending throws it into Java. Each
// thread has its own, as in the JVM.
thread_local bool exceptionPending = false;
// The one string the fake hands out, whatever jstring is asked for.
const QString javaString = QStringLiteral("{00000000-0000-4000-8000-00000000c1a1}");

[[noreturn]] void unexpectedCall()
{
    qFatal("the library made a JNI call that the fake does not provide");
}

JNIEnv *fakeEnv();

jint JNICALL getEnv(JavaVM *, void **env, jint version)
{
    ++calls["GetEnv"];
    if (version < JNI_VERSION_1_4)
        qFatal("GetEnv asked for version %x", unsigned(version));
    *env = getEnvResult == JNI_OK ? fakeEnv() : nullptr;
    return getEnvResult;
}

jclass JNICALL findClass(JNIEnv *, const char *name)
{
    ++calls["FindClass"];
    const jclass found =
        qstrcmp(name, "org/veltro/tidewire/Library") == 0 ? findClassResult : nullptr;
    exceptionPending = exceptionPending || !found; // NoClassDefFoundError
    return found;
}

jint JNICALL registerNatives(JNIEnv *, jclass clazz, const JNINativeMethod *methods, jint count)
{
    ++calls["RegisterNatives"];
    const jint result = registerNativesResult;
    if (clazz != findClassResult)
        qFatal("RegisterNatives on another class");
    if (result >= 0)
        registered.append(QList<JNINativeMethod>(methods, methods + count));
    exceptionPending = exceptionPending || result < 0; // NoSuchMethodError
    return result;
}

// Connectors call the static methods of Library, which this fake's class
// does not have.
jmethodID JNICALL getStaticMethodID(JNIEnv *, jclass, const char *, const char *)
{
    ++calls["GetStaticMethodID"];
    exceptionPending = true; // NoSuchMethodError
    return nullptr;
}

void JNICALL exceptionDescribe(JNIEnv *) { ++calls["ExceptionDescribe"]; }

void JNICALL deleteLocalRef(JNIEnv *, jobject) { ++calls["DeleteLocalRef"]; }
// Not counted: other threads call these.
jsize JNICALL getStringLength(JNIEnv *, jstring) { return jsize(javaString.size()); }
void JNICALL getStringRegion(JNIEnv *, jstring, jsize start, jsize length, jchar *buffer)
{
    std::copy_n(javaString.utf16() + start, length, reinterpret_cast<char16_t *>(buffer));
}
void JNICALL exceptionClear(JNIEnv *)
{
    ++calls["ExceptionClear"];
    exceptionPending = false;
}
jboolean JNICALL exceptionCheck(JNIEnv *) { return exceptionPending ? JNI_TRUE : JNI_FALSE; }

jsize JNICALL getArrayLength(JNIEnv *, jarray)
{
    ++calls["GetArrayLength"];
    return jsize(sizeof elements);
}

jbyte *JNICALL getByteArrayElements(JNIEnv *, jbyteArray, jboolean *isCopy)
{
    ++calls["GetByteArrayElements"];
    if (isCopy)
        qFatal("asked for the copy flag");
    if (!elementsAvailable) {
        exceptionPending = true; // OutOfMemoryError
        return nullptr;
    }
    return elements;
}

void JNICALL releaseByteArrayElements(JNIEnv *, jbyteArray, jbyte *released, jint mode)
{
    ++calls["ReleaseByteArrayElements"];
    if (released != elements)
        qFatal("released other elements");
    releaseMode = mode;
}

template <typename Table>
void trapAll(Table *table)
{
    // Every slot of the function table is a pointer; unused ones abort.
    auto **entries = reinterpret_cast<void **>(table);
    for (size_t i = 0; i < sizeof(Table) / sizeof(void *); ++i)
        entries[i] = reinterpret_cast<void *>(&unexpectedCall);
}

JNINativeInterface_ envTable;
JNIEnv_ env;
JNIInvokeInterface_ vmTable;
JavaVM_ vm;

JNIEnv *fakeEnv()
{
    return &env;
}

JavaVM *fakeVm()
{
    trapAll(&envTable);
    envTable.FindClass = findClass;
    envTable.RegisterNatives = registerNatives;
    envTable.DeleteLocalRef = deleteLocalRef;
    envTable.GetStringLength = getStringLength;
    envTable.GetStringRegion = getStringRegion;
    envTable.ExceptionClear = exceptionClear;
    envTable.ExceptionDescribe = exceptionDescribe;
    envTable.GetStaticMethodID = getStaticMethodID;
    envTable.ExceptionCheck = exceptionCheck;
    envTable.GetArrayLength = getArrayLength;
    envTable.GetByteArrayElements = getByteArrayElements;
    envTable.ReleaseByteArrayElements = releaseByteArrayElements;
    env.functions = &envTable;
    trapAll(&vmTable);
    vmTable.GetEnv = getEnv;
    vm.functions = &vmTable;
    return &vm;
}

using MessageNative = void(JNICALL *)(JNIEnv *, jclass, jstring, jbyteArray, jstring);
using ClaimsNative = jboolean(JNICALL *)(JNIEnv *, jclass, jstring);

} // namespace

class tst_LoadHook : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { log = std::make_unique<LogRecorder>(); }
    void init();
    void getEnvFails();
    void findClassFails();
    void registerNativesFails();
    void registersNatives();
    void messageReleasesElementsOnce();
    void messageWithUnreadableBody();
    void claimsWhileConnectorsComeAndGo();
    void cleanup();

private:
    // The first call of the hook in this process, then a second one, which
    // must make no JNI call at all.
    jint loadTwice();
    std::unique_ptr<LogRecorder> log;
};

void tst_LoadHook::init()
{
    static int functionsRun = 0;
    if (++functionsRun > 1)
        QSKIP("each function needs a process of its own: run it by name");
    calls.clear();
    LogRecorder::takeWarnings();
}

void tst_LoadHook::cleanup()
{
    QVERIFY2(!exceptionPending, "returned to Java with an exception pending");
}

jint tst_LoadHook::loadTwice()
{
    JavaVM *vm = fakeVm();
    const jint first = JNI_OnLoad(vm, nullptr);
    const QHash<QByteArray, int> firstCalls = calls;
    if (JNI_OnLoad(vm, nullptr) != JNI_VERSION_1_4 || calls != firstCalls)
        qFatal("a second call of the load hook did more than report success");
    return first;
}

void tst_LoadHook::getEnvFails()
{
    getEnvResult = JNI_EDETACHED;
    QCOMPARE(loadTwice(), JNI_ERR);
    QCOMPARE(LogRecorder::takeWarnings(),
             QStringList{LogRecorder::client(QStringLiteral("Failed to get JNI environment."))});
    QCOMPARE(calls, (QHash<QByteArray, int>{{"GetEnv", 1}}));
}

// The application ships the library but not its Java classes (or a
// shrinker removed them): the hook says what to add and the load goes on,
// since Qt's loader ends the application on a failed load; connectors then
// find no distributor.
void tst_LoadHook::findClassFails()
{
    findClassResult = nullptr;
    QCOMPARE(loadTwice(), JNI_VERSION_1_4);
    const QStringList warnings = LogRecorder::takeWarnings();
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.at(0).startsWith(LogRecorder::client(
                 QStringLiteral("The Java class org/veltro/tidewire/Library is missing"))),
             qPrintable(warnings.at(0)));
    QVERIFY2(warnings.at(0).contains(QLatin1String("-keep class org.veltro.tidewire.**")),
             qPrintable(warnings.at(0)));
    QCOMPARE(calls.value("RegisterNatives"), 0);
    QCOMPARE(calls.value("FindClass"), 1);
    QCOMPARE(calls.value("ExceptionClear"), 1);

    Tidewire::Connector connector(QStringLiteral("any"));
    QCOMPARE(connector.state(), Tidewire::Connector::NoDistributor);
    LogRecorder::takeWarnings(); // no distributor in this process
}

// Java classes of another version: the same, the load goes on.
void tst_LoadHook::registerNativesFails()
{
    registerNativesResult = -1;
    QCOMPARE(loadTwice(), JNI_VERSION_1_4);
    const QStringList warnings = LogRecorder::takeWarnings();
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.at(0).contains(QLatin1String("does not declare this library's native methods")),
             qPrintable(warnings.at(0)));
    QCOMPARE(calls.value("RegisterNatives"), 1);
    QCOMPARE(calls.value("ExceptionClear"), 1);
}

void tst_LoadHook::registersNatives()
{
    QCOMPARE(loadTwice(), JNI_VERSION_1_4);
    QCOMPARE(LogRecorder::takeWarnings(), QStringList{});
    // Every native in one call.
    QCOMPARE(calls.value("RegisterNatives"), 1);
    QCOMPARE(registered.size(), 9);
    const char *expected[][2] = {
        {"newEndpoint", "(Ljava/lang/String;Ljava/lang/String;)V"},
        {"registrationFailed", "(Ljava/lang/String;Ljava/lang/String;)V"},
        {"unregistered", "(Ljava/lang/String;)V"},
        {"message", "(Ljava/lang/String;[BLjava/lang/String;)V"},
        {"claims", "(Ljava/lang/String;)Z"},
        {"eventsStored", "(Ljava/lang/String;)Z"},
        {"wakeConnectors", "()V"},
        {"linkFinished", "(ILjava/lang/String;)V"},
        {"temporarilyUnavailable", "(Ljava/lang/String;)V"},
    };
    for (int i = 0; i < 9; ++i) {
        QCOMPARE(registered.at(i).name, expected[i][0]);
        QCOMPARE(registered.at(i).signature, expected[i][1]);
        QVERIFY(registered.at(i).fnPtr);
    }
}

void tst_LoadHook::messageReleasesElementsOnce()
{
    QCOMPARE(loadTwice(), JNI_VERSION_1_4);
    const auto message = reinterpret_cast<MessageNative>(registered.at(3).fnPtr);
    const auto array = reinterpret_cast<jbyteArray>(0x2000);

    // No connector: the elements are still fetched and given back once.
    calls.clear();
    message(fakeEnv(), nullptr, nullptr, array, nullptr);
    QCOMPARE(calls, (QHash<QByteArray, int>{{"GetArrayLength", 1},
                                            {"GetByteArrayElements", 1},
                                            {"ReleaseByteArrayElements", 1}}));
    QCOMPARE(releaseMode, JNI_ABORT);

    // Two connectors without a token take a message without one; both see
    // the bytes, and the elements go back after the last handler.
    Tidewire::Connector first(QStringLiteral("first"));
    Tidewire::Connector second(QStringLiteral("second"));
    LogRecorder::takeWarnings(); // no distributor in this process
    QList<QByteArray> seen;
    const auto record = [&](const QByteArray &bytes) {
        seen.append(bytes);
        QCOMPARE(calls.value("ReleaseByteArrayElements"), 0);
    };
    connect(&first, &Tidewire::Connector::messageReceived, this, record);
    connect(&second, &Tidewire::Connector::messageReceived, this, record);
    calls.clear();
    releaseMode = -1;
    message(fakeEnv(), nullptr, nullptr, array, nullptr);
    QCOMPARE(seen, (QList<QByteArray>{"body", "body"}));
    QCOMPARE(calls.value("ReleaseByteArrayElements"), 1);
    QCOMPARE(releaseMode, JNI_ABORT);
    // The emitted bytes are the receivers' own, not the released buffer.
    std::memset(elements, 0, sizeof elements);
    QCOMPARE(seen.at(0), QByteArray("body"));
}

// The VM could not give the array's elements: nothing reaches a connector,
// nothing is given back, and no exception stays pending.
void tst_LoadHook::messageWithUnreadableBody()
{
    QCOMPARE(loadTwice(), JNI_VERSION_1_4);
    const auto message = reinterpret_cast<MessageNative>(registered.at(3).fnPtr);
    Tidewire::Connector connector(QStringLiteral("any"));
    LogRecorder::takeWarnings(); // no distributor in this process
    QSignalSpy received(&connector, &Tidewire::Connector::messageReceived);
    elementsAvailable = false;
    calls.clear();
    message(fakeEnv(), nullptr, nullptr, reinterpret_cast<jbyteArray>(0x2000), nullptr);
    QCOMPARE(received.size(), 0);
    QCOMPARE(calls.value("ReleaseByteArrayElements"), 0);
    QCOMPARE(LogRecorder::takeWarnings(),
             QStringList{LogRecorder::client(
                 QStringLiteral("Ignoring a push message whose body cannot be read."))});
}

// The Java side asks claims() from its own threads while the application
// makes and destroys connectors: the list it reads changes meanwhile. Run
// under ThreadSanitizer (the preset "tsan"), a read without the list's
// mutex is reported; in any build, nothing crashes and nothing is claimed.
void tst_LoadHook::claimsWhileConnectorsComeAndGo()
{
    QCOMPARE(loadTwice(), JNI_VERSION_1_4);
    const auto claims = reinterpret_cast<ClaimsNative>(registered.at(4).fnPtr);
    const auto token = reinterpret_cast<jstring>(0x3000);
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::atomic<int> claimed{0};
    std::thread java([&] {
        while (!stop.load()) {
            claimed += claims(fakeEnv(), nullptr, token) ? 1 : 0;
            ++asked;
        }
    });
    for (int i = 0; i < 200 || asked.load() < 1000; ++i) {
        auto connector = std::make_unique<Tidewire::Connector>(QStringLiteral("c%1").arg(i % 8));
        Tidewire::Connector another(QStringLiteral("d%1").arg(i % 8));
    }
    stop = true;
    java.join();
    QCOMPARE(claimed.load(), 0); // no connector had a token
    LogRecorder::takeWarnings(); // no distributor in this process
}

QTEST_GUILESS_MAIN(tst_LoadHook)
#include "tst_loadhook.moc"
