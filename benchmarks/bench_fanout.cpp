// SPDX-License-Identifier: LGPL-2.1-or-later
// What one push message costs from the distributor's callback to the
// connector it is addressed to, with N = 1, 10 and 100 live connectors, one
// of them addressed: the callback on the connectors' own thread (each
// connector served directly) and on another thread (each connector gets a
// queued call). The library runs in a JVM with its load hook, and the
// callback is Library's native method called through JNI, as a
// distributor's broadcast reaches it. The tests' Java doubles stand in for
// the distributor. Figures are CPU time of the whole process per message,
// both threads and the JVM included, next to one ContentEncryption::decrypt
// of the same message timed in turn.

#include "benchtools.h"
#include "embeddedjvm.h"
#include "webpushencryptor.h"

#include <Tidewire/Connector>
#include <Tidewire/ContentEncryption>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QSemaphore>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using Tidewire::Connector;

namespace {

std::atomic<int> warnings{0};
// While connectors register: each of them warns about the endpoints of the
// others, which the fan-out hands to every connector.
std::atomic<bool> registering{false};

void countWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtDebugMsg || type == QtInfoMsg || registering)
        return;
    ++warnings;
    std::fprintf(stderr, "bench_fanout: unexpected warning: %s\n", qPrintable(text));
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "bench_fanout: %s\n", what);
    std::exit(1);
}

void checkJava(JNIEnv *env, const char *what)
{
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        fail(what);
    }
}

// Local references made within its scope are freed at its end: a native
// thread that never returns to Java frees them no other way.
struct LocalFrame
{
    JNIEnv *env;
    LocalFrame(JNIEnv *e, jint capacity) : env(e)
    {
        if (env->PushLocalFrame(capacity) != 0)
            fail("out of local references");
    }
    ~LocalFrame() { env->PopLocalFrame(nullptr); }
};

jstring javaString(JNIEnv *env, const QString &text)
{
    return env->NewString(reinterpret_cast<const jchar *>(text.utf16()), jsize(text.size()));
}

class FanOut
{
public:
    explicit FanOut(EmbeddedJvm &jvm) : env(jvm.env())
    {
        env->GetJavaVM(&vm);
        receiver = static_cast<jclass>(
            env->NewGlobalRef(env->FindClass("org/veltro/tidewire/Library")));
        checkJava(env, "no Library");
        distributor = static_cast<jclass>(
            env->NewGlobalRef(env->FindClass("org/veltro/tidewire/TestPlatform")));
        checkJava(env, "no TestPlatform");
        messageNative = env->GetStaticMethodID(receiver, "message",
                                               "(Ljava/lang/String;[BLjava/lang/String;)V");
        newEndpointNative = env->GetStaticMethodID(receiver, "newEndpoint",
                                                   "(Ljava/lang/String;Ljava/lang/String;)V");
        takeCalls = env->GetStaticMethodID(distributor, "takeCalls", "()[[Ljava/lang/String;");
        env->CallStaticVoidMethod(distributor,
                                  env->GetStaticMethodID(distributor, "install", "()V"));
        checkJava(env, "the doubles lack a method");
    }

    ~FanOut()
    {
        connectors.clear(); // before the JVM ends
        for (jobject ref : {jobject(token), jobject(body), jobject(receiver), jobject(distributor)})
            if (ref)
                env->DeleteGlobalRef(ref);
    }

    // Live connectors up to n, each registered with an endpoint. The first
    // is the one addressed.
    void grow(int n)
    {
        registering = true;
        while (int(connectors.size()) < n) {
            auto connector = std::make_unique<Connector>(
                QStringLiteral("fanout-%1").arg(connectors.size()));
            connector->registerClient(QStringLiteral("fan-out benchmark"));
            connectors.push_back(std::move(connector));
        }
        const LocalFrame frame(env, 64);
        const QList<QStringList> calls = takeDistributorCalls();
        for (const QStringList &call : calls) {
            if (call.value(0) != QLatin1String("register"))
                continue;
            const LocalFrame inner(env, 8);
            const QString endpoint = QStringLiteral("https://push.example/") + call.value(1);
            env->CallStaticVoidMethod(receiver, newEndpointNative, javaString(env, call.value(1)),
                                      javaString(env, endpoint));
            checkJava(env, "newEndpoint failed");
            if (!token) {
                token = static_cast<jstring>(env->NewGlobalRef(javaString(env, call.value(1))));
                address(*connectors.front());
            }
        }
        for (const auto &connector : connectors) {
            if (connector->state() != Connector::Registered)
                fail("a connector did not register");
        }
        registering = false;
    }

    // The message to the first connector, through the native on this
    // thread. Returns CPU nanoseconds per message.
    double direct(qint64 calls)
    {
        const LocalFrame frame(env, jint(calls) + 16);
        const std::vector<jstring> ids = messageIds(env, calls);
        const qint64 before = delivered;
        const qint64 start = Bench::cpuTime(CLOCK_PROCESS_CPUTIME_ID);
        for (jstring id : ids)
            env->CallStaticVoidMethod(receiver, messageNative, token, body, id);
        const qint64 used = Bench::cpuTime(CLOCK_PROCESS_CPUTIME_ID) - start;
        checkJava(env, "message failed");
        if (delivered - before != calls)
            fail("the addressed connector missed messages");
        takeDistributorCalls(); // the acknowledgements
        return double(used) / double(calls);
    }

    // The same from another thread that the JVM knows: each connector gets
    // a queued call, which this thread's event loop runs.
    double queued(qint64 calls)
    {
        // The threads wait for each other blocked, not spinning: a waiting
        // thread that spun would add its CPU time to the figure.
        QSemaphore ready;
        QSemaphore go;
        std::thread producer([&] {
            JNIEnv *threadEnv = nullptr;
            if (vm->AttachCurrentThread(reinterpret_cast<void **>(&threadEnv), nullptr) != JNI_OK)
                fail("cannot attach a thread");
            {
                const LocalFrame frame(threadEnv, jint(calls) + 16);
                const std::vector<jstring> ids = messageIds(threadEnv, calls);
                ready.release();
                go.acquire();
                for (jstring id : ids)
                    threadEnv->CallStaticVoidMethod(receiver, messageNative, token, body, id);
                checkJava(threadEnv, "message failed");
            }
            vm->DetachCurrentThread();
        });
        ready.acquire();
        const qint64 target = delivered + calls;
        const QDeadlineTimer deadline(std::chrono::minutes(2));
        const qint64 start = Bench::cpuTime(CLOCK_PROCESS_CPUTIME_ID);
        go.release();
        while (delivered < target && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        const qint64 used = Bench::cpuTime(CLOCK_PROCESS_CPUTIME_ID) - start;
        producer.join();
        if (delivered != target)
            fail("the addressed connector missed queued messages");
        const LocalFrame frame(env, 16);
        takeDistributorCalls();
        return double(used) / double(calls);
    }

    const QByteArray &content() const { return messageContent; }

private:
    void address(Connector &connector)
    {
        const WebPushTest::WebPushEncryptor sender{
            connector.contentEncryptionPublicKey(), connector.contentEncryptionAuthSecret(),
            WebPushTest::fromBase64Url("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
            QByteArray(16, 's')};
        const QByteArray message = sender.encrypt(messageContent);
        jbyteArray array = env->NewByteArray(jsize(message.size()));
        env->SetByteArrayRegion(array, 0, jsize(message.size()),
                                reinterpret_cast<const jbyte *>(message.constData()));
        body = static_cast<jbyteArray>(env->NewGlobalRef(array));
        env->DeleteLocalRef(array);
        QObject::connect(&connector, &Connector::messageReceived,
                         [this](const QByteArray &decrypted) {
                             if (decrypted != messageContent)
                                 fail("the message did not decrypt");
                             ++delivered;
                         });
    }

    // Distinct ids, as a distributor gives them.
    std::vector<jstring> messageIds(JNIEnv *e, qint64 calls)
    {
        std::vector<jstring> ids;
        for (qint64 i = 0; i < calls; ++i)
            ids.push_back(javaString(e, QStringLiteral("message-%1").arg(nextId++)));
        return ids;
    }

    QList<QStringList> takeDistributorCalls()
    {
        const auto calls = static_cast<jobjectArray>(
            env->CallStaticObjectMethod(distributor, takeCalls));
        checkJava(env, "takeCalls failed");
        QList<QStringList> result;
        for (jsize i = 0; i < env->GetArrayLength(calls); ++i) {
            const auto call = static_cast<jobjectArray>(env->GetObjectArrayElement(calls, i));
            QStringList parts;
            for (jsize j = 0; j < env->GetArrayLength(call); ++j) {
                const auto part = static_cast<jstring>(env->GetObjectArrayElement(call, j));
                QString text;
                if (part) {
                    text.resize(env->GetStringLength(part));
                    env->GetStringRegion(part, 0, jsize(text.size()),
                                         reinterpret_cast<jchar *>(text.data()));
                    env->DeleteLocalRef(part);
                }
                parts.append(text);
            }
            env->DeleteLocalRef(call);
            result.append(parts);
        }
        env->DeleteLocalRef(calls);
        return result;
    }

    JNIEnv *env;
    JavaVM *vm = nullptr;
    jclass receiver = nullptr;
    jclass distributor = nullptr;
    jmethodID messageNative = nullptr;
    jmethodID newEndpointNative = nullptr;
    jmethodID takeCalls = nullptr;
    jstring token = nullptr;   // the addressed connector's
    jbyteArray body = nullptr; // encrypted for it
    std::vector<std::unique_ptr<Connector>> connectors;
    // One full record: 4079 octets of content, the delimiter and the tag.
    const QByteArray messageContent = QByteArray(4079, 'f');
    qint64 delivered = 0;
    qint64 nextId = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(countWarnings);
    // Connectors keep their state files in a folder of this run.
    const QTemporaryDir config;
    if (!config.isValid())
        fail("no temporary folder");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));

    EmbeddedJvm jvm;
    QString error;
    if (!jvm.create({QStringLiteral(TIDEWIRE_DOUBLES_JAR)},
                    {QStringLiteral("-Xrs"), QStringLiteral("-XX:+UseSerialGC"),
                     QStringLiteral("-Xmx256m")},
                    &error)) {
        fail(qPrintable(error));
    }
    {
        FanOut bench(jvm);
        const Tidewire::ContentEncryption keys = Tidewire::ContentEncryption::generateKeys();
        const WebPushTest::WebPushEncryptor sender{
            keys.publicKey(), keys.authSecret(),
            WebPushTest::fromBase64Url("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
            QByteArray(16, 's')};
        const QByteArray message = sender.encrypt(bench.content());
        const Bench::Operation decrypt = [&](qint64 calls) {
            const qint64 start = Bench::cpuTime(CLOCK_PROCESS_CPUTIME_ID);
            for (qint64 i = 0; i < calls; ++i)
                keys.decrypt(message);
            return double(Bench::cpuTime(CLOCK_PROCESS_CPUTIME_ID) - start) / double(calls);
        };

        std::printf("Fan-out of one message (body of %lld octets, one full record) to N live "
                    "connectors, one addressed;\nCPU time of the process per message, medians of "
                    "rounds timed in turn (ratio: to one decrypt):\n",
                    qlonglong(message.size()));
        for (const int n : {1, 10, 100}) {
            bench.grow(n);
            const QList<Bench::Result> results = Bench::interleaved({
                decrypt,
                [&](qint64 calls) { return bench.direct(calls); },
                [&](qint64 calls) { return bench.queued(calls); },
            });
            std::printf("N = %d:\n", n);
            Bench::printRow("ContentEncryption::decrypt", results[0].nanoseconds, 1.0);
            Bench::printRow("callback on the connectors' thread", results[1].nanoseconds,
                              results[1].ratio);
            Bench::printRow("callback on another thread", results[2].nanoseconds,
                              results[2].ratio);
        }
    }
    jvm.destroy();
    return warnings == 0 ? 0 : 1;
}
