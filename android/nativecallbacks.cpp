// SPDX-License-Identifier: LGPL-2.1-or-later
// The native methods of org.veltro.tidewire.Library, registered by the load
// hook. Each hands the distributor's report to every live
// connector; each connector decides by the token whether it is its own.
//
// The Java side keeps every report in its event store first, then tells
// the library (eventsStored()) that a token has reports waiting: a
// connector that claimed the token and can run now takes them, from its own
// event loop, through the same natives on its thread. claims() tells the
// Java side whether a connector still takes a token's reports.

#include "clientlog_p.h"
#include "connector_p.h"
#include "distributorchooser_p.h"
#include "jni_p.h"

#include <QtCore/QMutex>
#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <algorithm>
#include <optional>

namespace Tidewire {

namespace {

bool onLoadCalled = false;

// The Java class that holds every native.
constexpr char NativesClass[] = "org/veltro/tidewire/Library";

// Hands a report to every connector that is live when the walk starts, on
// the connector's own thread. Connectors of the calling thread are called
// directly, in list order, each only if it is still live when its turn
// comes (a handler may create or destroy connectors), and may be given views
// of the caller's data. Connectors of other threads (Android delivers
// broadcasts on its main thread, Qt runs the application elsewhere) get a
// queued call, in order; makeQueued() makes it, once, from owning copies.
template <typename Direct, typename MakeQueued>
void fanOut(Direct &&direct, MakeQueued &&makeQueued)
{
    QList<QPointer<ConnectorPrivate>> here;
    {
        LiveConnectors *live = liveConnectors();
        if (!live)
            return;
        const QMutexLocker lock(&live->mutex);
        const QThread *current = QThread::currentThread();
        std::optional<decltype(makeQueued())> queued;
        for (ConnectorPrivate *connector : std::as_const(live->list)) {
            if (connector->thread() == current) {
                here.append(connector);
                continue;
            }
            if (!queued)
                queued.emplace(makeQueued());
            // Posted under the lock, so the connector cannot be destroyed
            // in between; its destruction drops the event.
            QMetaObject::invokeMethod(
                connector,
                [connector, call = *queued] {
                    const QPointer<ConnectorPrivate> alive(connector);
                    call(connector);
                    if (alive)
                        connector->updateClaim();
                },
                Qt::QueuedConnection);
        }
    }
    for (const QPointer<ConnectorPrivate> &connector : std::as_const(here)) {
        if (connector)
            direct(connector.data());
        // A handler may have changed the token.
        if (connector)
            connector->updateClaim();
    }
}

void setClaim(ConnectorPrivate *connector, const QString &claimed)
{
    LiveConnectors *live = liveConnectors();
    if (!live) {
        connector->claimedToken = claimed;
        return;
    }
    const QMutexLocker lock(&live->mutex);
    connector->claimedToken = claimed;
}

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
template <void (ConnectorPrivate::*handler)(const QString &, const QString &)>
void JNICALL tokenAndText(JNIEnv *env, jclass, jstring token, jstring text)
{
    guarded([&] {
        fanOut(
            [&](ConnectorPrivate *connector) {
                // Strings of its own for every connector.
                const QString t = fromJavaString(env, token);
                const QString x = fromJavaString(env, text);
                (connector->*handler)(t, x);
            },
            [&] {
                return [t = fromJavaString(env, token), x = fromJavaString(env, text)](
                           ConnectorPrivate *connector) { (connector->*handler)(t, x); };
            });
    });
}

void JNICALL unregistered(JNIEnv *env, jclass, jstring token)
{
    guarded([&] {
        fanOut(
            [&](ConnectorPrivate *connector) {
                connector->onUnregistered(fromJavaString(env, token));
            },
            [&] {
                return [t = fromJavaString(env, token)](ConnectorPrivate *connector) {
                    connector->onUnregistered(t);
                };
            });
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
        fanOut(
            [&](ConnectorPrivate *connector) {
                const QString t = fromJavaString(env, token);
                const QString id = fromJavaString(env, messageId);
                connector->onMessage(t, view, id);
            },
            [&] {
                return [t = fromJavaString(env, token), body = QByteArray(view.constData(), length),
                        id = fromJavaString(env, messageId)](ConnectorPrivate *connector) {
                    connector->onMessage(t, body, id);
                };
            });
    });
}

// Whether a live connector has claimed the token, and takes its stored
// events. Asked from any thread.
jboolean JNICALL claims(JNIEnv *env, jclass, jstring token)
{
    bool claimed = false;
    guarded([&] {
        const QString t = fromJavaString(env, token);
        LiveConnectors *live = liveConnectors();
        if (t.isEmpty() || !live)
            return;
        const QMutexLocker lock(&live->mutex);
        claimed = std::any_of(live->list.cbegin(), live->list.cend(),
                              [&](const ConnectorPrivate *c) { return c->claimedToken == t; });
    });
    return claimed ? JNI_TRUE : JNI_FALSE;
}

// Has the connector take its token's stored events from its event loop,
// once however often it is asked before it gets there. Under the list's
// mutex.
void queueDelivery(ConnectorPrivate *connector)
{
    if (connector->deliveryQueued)
        return;
    connector->deliveryQueued = true;
    QMetaObject::invokeMethod(connector, &ConnectorPrivate::takeStoredEvents,
                              Qt::QueuedConnection);
}

// Events for the token are in the store: every connector that claimed it
// and can run now is told to take them from its event loop (once, however
// many events come before it gets there). False when there is none, so
// that the Java side wakes the application's other process.
jboolean JNICALL eventsStored(JNIEnv *env, jclass, jstring token)
{
    bool told = false;
    guarded([&] {
        const QString t = fromJavaString(env, token);
        LiveConnectors *live = liveConnectors();
        if (t.isEmpty() || !live)
            return;
        const QMutexLocker lock(&live->mutex);
        for (ConnectorPrivate *connector : std::as_const(live->list)) {
            if (connector->claimedToken != t || !connector->canRunNow())
                continue;
            told = true;
            queueDelivery(connector);
        }
    });
    return told ? JNI_TRUE : JNI_FALSE;
}

// In a wake process, when the receiver binds the wake service again: every
// connector looks for the stored messages of its token.
void JNICALL wakeConnectors(JNIEnv *, jclass)
{
    guarded([&] {
        LiveConnectors *live = liveConnectors();
        if (!live)
            return;
        const QMutexLocker lock(&live->mutex);
        for (ConnectorPrivate *connector : std::as_const(live->list)) {
            if (!connector->claimedToken.isEmpty())
                queueDelivery(connector);
        }
    });
}

// The result of the distributor link (Distributor.startLink).
void JNICALL linkFinished(JNIEnv *env, jclass, jint result, jstring distributor)
{
    guarded([&] { DistributorChooserPrivate::linkFinished(result, fromJavaString(env, distributor)); });
}

// Every native of the Java class, registered in one call: the JNI
// specification says nothing of which methods of a group that fails stay
// registered.
const JNINativeMethod nativeMethods[] = {
    {const_cast<char *>("newEndpoint"), const_cast<char *>("(Ljava/lang/String;Ljava/lang/String;)V"),
     reinterpret_cast<void *>(tokenAndText<&ConnectorPrivate::onNewEndpoint>)},
    {const_cast<char *>("registrationFailed"),
     const_cast<char *>("(Ljava/lang/String;Ljava/lang/String;)V"),
     reinterpret_cast<void *>(tokenAndText<&ConnectorPrivate::onRegistrationFailed>)},
    {const_cast<char *>("unregistered"), const_cast<char *>("(Ljava/lang/String;)V"),
     reinterpret_cast<void *>(unregistered)},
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
};

} // namespace

// Claims the token the connector has now, and asks the Java side for the
// events it kept for it: they arrive through the natives on this thread,
// in order, and each runs its handler before the next. Events that the
// Java side hands over from now on are queued to this thread behind them.
void ConnectorPrivate::claimToken()
{
    claimQueued = false;
    // The first claim comes from the event loop right after the connector
    // was made: an application that moves it to a thread of its own has
    // done so by then.
    if (!claimStarted)
        adviseOnThread();
    claimStarted = true;
    const QString claimed = token;
    setClaim(this, claimed);
    if (!claimed.isEmpty())
        requestStoredEvents(claimed);
}

// Told from another thread (under the list's mutex) that events wait for
// the claimed token.
void ConnectorPrivate::takeStoredEvents()
{
    {
        LiveConnectors *live = liveConnectors();
        const QMutexLocker lock(live ? &live->mutex : nullptr);
        deliveryQueued = false;
    }
    if (claimStarted && !claimQueued && !claimedToken.isEmpty())
        requestStoredEvents(claimedToken);
}

// After the token may have changed: the old one is let go at once, a new
// one is claimed from the event loop, so that a handler that set it has
// returned before the events kept for it are delivered.
void ConnectorPrivate::updateClaim()
{
    if (!claimStarted || claimQueued || token == claimedToken)
        return;
    setClaim(this, QString());
    if (token.isEmpty())
        return;
    claimQueued = true;
    QMetaObject::invokeMethod(this, &ConnectorPrivate::claimToken, Qt::QueuedConnection);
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
