// SPDX-License-Identifier: LGPL-2.1-or-later
// The native methods of org.veltro.tidewire.MessageReceiver, registered by
// the load hook. Each hands the distributor's report to every live
// connector; each connector decides by the token whether it is its own.

#include "clientlog_p.h"
#include "connector_p.h"
#include "jni_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <functional>

namespace Tidewire {

namespace {

bool onLoadCalled = false;

// Connectors live on the application's thread. A report that arrives on
// another thread (Android delivers broadcasts on its main thread, Qt runs
// the application elsewhere) is queued to it with owning copies.
bool onConnectorThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return !app || app->thread() == QThread::currentThread();
}

void runOnConnectorThread(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work),
                              Qt::QueuedConnection);
}

// Calls handler for every connector that is live when the walk starts and
// still live when its turn comes. Connectors created by a handler are not
// served; destroyed ones are skipped.
template <typename Handler>
void forEachConnector(Handler &&handler)
{
    QList<QPointer<ConnectorPrivate>> connectors;
    connectors.reserve(liveConnectors().size());
    for (ConnectorPrivate *connector : liveConnectors())
        connectors.append(connector);
    for (const QPointer<ConnectorPrivate> &connector : connectors) {
        if (connector)
            handler(connector.data());
    }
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
        if (onConnectorThread()) {
            forEachConnector([&](ConnectorPrivate *connector) {
                const QString t = fromJavaString(env, token);
                const QString x = fromJavaString(env, text);
                (connector->*handler)(t, x);
            });
            return;
        }
        runOnConnectorThread([t = fromJavaString(env, token), x = fromJavaString(env, text)] {
            forEachConnector([&](ConnectorPrivate *connector) { (connector->*handler)(t, x); });
        });
    });
}

void JNICALL unregistered(JNIEnv *env, jclass, jstring token)
{
    guarded([&] {
        if (onConnectorThread()) {
            forEachConnector([&](ConnectorPrivate *connector) {
                connector->onUnregistered(fromJavaString(env, token));
            });
            return;
        }
        runOnConnectorThread([t = fromJavaString(env, token)] {
            forEachConnector([&](ConnectorPrivate *connector) { connector->onUnregistered(t); });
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

        if (onConnectorThread()) {
            // One view over the Java array serves every connector; it dies
            // with this call, so handlers copy what they keep.
            const QByteArray view =
                QByteArray::fromRawData(reinterpret_cast<const char *>(elements), length);
            forEachConnector([&](ConnectorPrivate *connector) {
                const QString t = fromJavaString(env, token);
                const QString id = fromJavaString(env, messageId);
                connector->onMessage(t, view, id);
            });
            return;
        }
        runOnConnectorThread([t = fromJavaString(env, token),
                              body = QByteArray(reinterpret_cast<const char *>(elements), length),
                              id = fromJavaString(env, messageId)] {
            forEachConnector([&](ConnectorPrivate *connector) { connector->onMessage(t, body, id); });
        });
    });
}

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
};

} // namespace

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
    const jclass receiver = env->FindClass("org/veltro/tidewire/MessageReceiver");
    if (!receiver) {
        env->ExceptionClear();
        qCWarning(ClientLog, "Failed to register native functions.");
        return JNI_ERR;
    }
    const jint registered = env->RegisterNatives(receiver, nativeMethods,
                                                 jint(std::size(nativeMethods)));
    env->DeleteLocalRef(receiver);
    if (registered < 0) {
        env->ExceptionClear();
        qCWarning(ClientLog, "Failed to register native functions.");
        return JNI_ERR;
    }
    return JNI_VERSION_1_4;
}
