// SPDX-License-Identifier: LGPL-2.1-or-later
// The native methods of org.veltro.tidewire.Library, registered by the load
// hook. Each turns its Java arguments into Qt types and hands the report to
// the receiver of platform events (PlatformEvents), which gives it to every
// live connector.
//
// The Java side keeps every report in its event store first, then tells
// the library (eventsStored()) that a token has reports waiting: a
// connector that claimed the token and can run now takes them, from its own
// event loop, through the same natives on its thread. claims() tells the
// Java side whether a connector still takes a token's reports.

#include "clientlog_p.h"
#include "jni_p.h"
#include "platformbridge_p.h"

#include <QtCore/QByteArray>

#include <atomic>
#include <iterator>

namespace Tidewire {

namespace {

bool onLoadCalled = false;
std::atomic<PlatformEvents *> platformEvents{nullptr};

// The Java class that holds every native.
constexpr char NativesClass[] = "org/veltro/tidewire/Library";

// No C++ exception may unwind into the VM.
template <typename Body>
void guarded(Body &&body) noexcept
{
    try {
        body();
    } catch (...) {
        qCWarning(ClientLog, "Unexpected failure while handling a distributor callback.");
    }
}

// newEndpoint(token, endpoint) and registrationFailed(token, reason).
template <void (PlatformEvents::*report)(const QString &, const QString &)>
void JNICALL tokenAndText(JNIEnv *env, jclass, jstring token, jstring text)
{
    guarded([&] {
        if (PlatformEvents *events = platformEvents.load())
            (events->*report)(fromJavaString(env, token), fromJavaString(env, text));
    });
}

// unregistered(token) and temporarilyUnavailable(token).
template <void (PlatformEvents::*report)(const QString &)>
void JNICALL tokenOnly(JNIEnv *env, jclass, jstring token)
{
    guarded([&] {
        if (PlatformEvents *events = platformEvents.load())
            (events->*report)(fromJavaString(env, token));
    });
}

void JNICALL message(JNIEnv *env, jclass, jstring token, jbyteArray bytes, jstring messageId)
{
    guarded([&] {
        if (!bytes) {
            qCWarning(ClientLog, "Ignoring a push message without a body.");
            return;
        }
        const jsize length = env->GetArrayLength(bytes);
        jbyte *elements = env->GetByteArrayElements(bytes, nullptr);
        if (!elements) {
            env->ExceptionClear();
            qCWarning(ClientLog, "Ignoring a push message whose body cannot be read.");
            return;
        }
        // Handed back unchanged, however the handlers end.
        struct Release
        {
            JNIEnv *env;
            jbyteArray bytes;
            jbyte *elements;
            ~Release() { env->ReleaseByteArrayElements(bytes, elements, JNI_ABORT); }
        } release{env, bytes, elements};

        // One view over the Java array serves every connector of this
        // thread; it dies with this call, so handlers copy what they keep.
        const QByteArray view =
            QByteArray::fromRawData(reinterpret_cast<const char *>(elements), length);
        if (PlatformEvents *events = platformEvents.load())
            events->message(fromJavaString(env, token), view, fromJavaString(env, messageId));
    });
}

// Whether a live connector has claimed the token, and takes its stored
// events. Asked from any thread.
jboolean JNICALL claims(JNIEnv *env, jclass, jstring token)
{
    bool claimed = false;
    guarded([&] {
        const QString t = fromJavaString(env, token);
        PlatformEvents *events = platformEvents.load();
        claimed = !t.isEmpty() && events && events->claims(t);
    });
    return claimed ? JNI_TRUE : JNI_FALSE;
}

// Events for the token are in the store. False when no connector that can
// run now takes them, so that the Java side wakes the application's other
// process.
jboolean JNICALL eventsStored(JNIEnv *env, jclass, jstring token)
{
    bool told = false;
    guarded([&] {
        const QString t = fromJavaString(env, token);
        PlatformEvents *events = platformEvents.load();
        told = !t.isEmpty() && events && events->eventsStored(t);
    });
    return told ? JNI_TRUE : JNI_FALSE;
}

// In a wake process, when the receiver binds the wake service again.
void JNICALL wakeConnectors(JNIEnv *, jclass)
{
    guarded([&] {
        if (PlatformEvents *events = platformEvents.load())
            events->wakeConnectors();
    });
}

// The result of the distributor link (Library.startLink).
void JNICALL linkFinished(JNIEnv *env, jclass, jint result, jstring distributor)
{
    guarded([&] {
        if (PlatformEvents *events = platformEvents.load())
            events->linkFinished(result, fromJavaString(env, distributor));
    });
}

// Every native of the Java class, registered in one call: JNI does not
// promise which methods of a group that fails stay registered.
const JNINativeMethod nativeMethods[] = {
    {const_cast<char *>("newEndpoint"), const_cast<char *>("(Ljava/lang/String;Ljava/lang/String;)V"),
     reinterpret_cast<void *>(tokenAndText<&PlatformEvents::newEndpoint>)},
    {const_cast<char *>("registrationFailed"),
     const_cast<char *>("(Ljava/lang/String;Ljava/lang/String;)V"),
     reinterpret_cast<void *>(tokenAndText<&PlatformEvents::registrationFailed>)},
    {const_cast<char *>("unregistered"), const_cast<char *>("(Ljava/lang/String;)V"),
     reinterpret_cast<void *>(tokenOnly<&PlatformEvents::unregistered>)},
    {const_cast<char *>("message"), const_cast<char *>("(Ljava/lang/String;[BLjava/lang/String;)V"),
     reinterpret_cast<void *>(message)},
    {const_cast<char *>("claims"), const_cast<char *>("(Ljava/lang/String;)Z"),
     reinterpret_cast<void *>(claims)},
    {const_cast<char *>("eventsStored"), const_cast<char *>("(Ljava/lang/String;)Z"),
     reinterpret_cast<void *>(eventsStored)},
    {const_cast<char *>("wakeConnectors"), const_cast<char *>("()V"),
     reinterpret_cast<void *>(wakeConnectors)},
    {const_cast<char *>("linkFinished"), const_cast<char *>("(ILjava/lang/String;)V"),
     reinterpret_cast<void *>(linkFinished)},
    {const_cast<char *>("temporarilyUnavailable"), const_cast<char *>("(Ljava/lang/String;)V"),
     reinterpret_cast<void *>(tokenOnly<&PlatformEvents::temporarilyUnavailable>)},
};

} // namespace

void PlatformBridge::setEvents(PlatformEvents *events)
{
    platformEvents.store(events);
}

PlatformEvents *PlatformBridge::events()
{
    return platformEvents.load();
}

} // namespace Tidewire

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *)
{
    using namespace Tidewire;
    if (onLoadCalled)
        return JNI_VERSION_1_4;
    onLoadCalled = true;

    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) != JNI_OK) {
        qCWarning(ClientLog, "Failed to get JNI environment.");
        return JNI_ERR;
    }
#ifndef Q_OS_ANDROID
    HostJni::setJavaVM(vm);
#endif
    // Without the class (the application does not ship the Java sources,
    // or a shrinker removed them) the library runs without a distributor:
    // failing the load would end the application in Qt's loader.
    const jclass natives = env->FindClass(NativesClass);
    if (!natives) {
        env->ExceptionClear();
        qCCritical(ClientLog,
                   "The Java class %s is missing: no distributor can be used. Add the library's "
                   "Java sources to the application, and keep the class when shrinking (a keep "
                   "rule: -keep class org.veltro.tidewire.** { *; }).",
                   NativesClass);
        return JNI_VERSION_1_4;
    }
    const jint registered = env->RegisterNatives(natives, nativeMethods,
                                                 jint(std::size(nativeMethods)));
    env->DeleteLocalRef(natives);
    if (registered < 0) {
        // Java sources of another version of the library: as above.
        env->ExceptionClear();
        qCCritical(ClientLog,
                   "The Java class %s does not declare this library's native methods: no "
                   "distributor's answer can reach it. Ship the Java sources of the same version "
                   "as the library.",
                   NativesClass);
    }
    return JNI_VERSION_1_4;
}
