// SPDX-License-Identifier: LGPL-2.1-or-later
// The bridge's calls into the Java class org.veltro.tidewire.Distributor.
// The distributor answers later through the native methods of Library.

#include "jni_p.h"
#include "platformbridge_p.h"

#ifdef Q_OS_ANDROID
#include <QtCore/QCoreApplication>
#include <QtCore/qcoreapplication_platform.h>
#endif

#include <algorithm>
#include <array>
#include <utility>

namespace Tidewire {

namespace {

// A Java string argument, released when the call is over: callbacks and
// acknowledgements may run on a native thread whose local references are
// never freed otherwise.
class JavaString
{
public:
    JavaString(JNIEnv *env, const QString &text)
        : m_env(env)
        , m_string(toJavaString(env, text))
    {
    }
    ~JavaString()
    {
        if (m_string)
            m_env->DeleteLocalRef(m_string);
    }
    JavaString(const JavaString &) = delete;
    JavaString &operator=(const JavaString &) = delete;

    operator jstring() const { return m_string; }

private:
    JNIEnv *m_env;
    jstring m_string;
};

template <std::size_t N, std::size_t... I>
void callWithStrings(const JniObject &distributor, const char *method, const char *signature,
                     const std::array<JavaString, N> &strings, std::index_sequence<I...>)
{
    distributor.template callMethod<void>(method, signature, jstring(strings[I])...);
}

// Calls a void method with string arguments on the bound distributor. A
// Java exception from the lookup or the call is printed and cleared; the
// connector carries on as after a successful call.
template <typename... Texts>
void callDistributor(const JniObject &distributor, const char *method, const char *signature,
                     const Texts &...texts)
{
    if (!distributor.isValid())
        return;
    JniEnvironment env;
    JNIEnv *jni = env.jniEnv();
    if (!jni)
        return;
    // Converted first to last: a braced list is evaluated in order.
    const std::array<JavaString, sizeof...(Texts)> strings{{JavaString(jni, texts)...}};
    const bool converted = std::all_of(strings.begin(), strings.end(),
                                       [](const JavaString &s) { return jstring(s) != nullptr; });
    // A failed conversion leaves OutOfMemoryError pending: no call then.
    if (converted)
        callWithStrings(distributor, method, signature, strings,
                        std::make_index_sequence<sizeof...(Texts)>());
    env.checkAndClearExceptions(JniEnvironment::OutputMode::Verbose);
}

} // namespace

#ifdef Q_OS_ANDROID
JniObject applicationContext()
{
    return QJniObject(QNativeInterface::QAndroidApplication::context());
}
#endif

struct PlatformBridge::Binding
{
    JniObject distributor; // the bound Java Distributor
};

PlatformBridge::PlatformBridge() = default;
PlatformBridge::~PlatformBridge() = default;

QString PlatformBridge::chooseDistributor()
{
    const JniObject context = applicationContext();
    const JniObject name = JniObject::callStaticObjectMethod(
        "org/veltro/tidewire/Distributor", "selectDistributor",
        "(Landroid/content/Context;)Ljava/lang/String;", context.object());
    return name.isValid() ? name.toString() : QString();
}

namespace {
JniObject makeDistributor(const QString &distributorName)
{
    const JniObject context = applicationContext();
    const JniObject name = JniObject::fromString(distributorName);
    return JniObject("org.veltro.tidewire.Distributor",
                     "(Ljava/lang/String;Landroid/content/Context;)V", name.object<jstring>(),
                     context.object());
}
} // namespace

void PlatformBridge::bind(const QString &distributorName)
{
    if (!binding)
        binding = std::make_unique<Binding>();
    binding->distributor = makeDistributor(distributorName);
}

void PlatformBridge::release()
{
    binding.reset();
}

bool PlatformBridge::isBound() const
{
    return binding && binding->distributor.isValid();
}

bool PlatformBridge::isDistributorInstalled(const QString &distributorName)
{
    const JniObject context = applicationContext();
    const JniObject name = JniObject::fromString(distributorName);
    const JniObject answer = JniObject::callStaticObjectMethod(
        "org/veltro/tidewire/Distributor", "installState",
        "(Landroid/content/Context;Ljava/lang/String;)Ljava/lang/String;", context.object(),
        name.object<jstring>());
    // A Distributor class without the method cannot tell.
    return !answer.isValid() || answer.toString() != QLatin1String("missing");
}

void PlatformBridge::unregisterAt(const QString &distributorName, const QString &token)
{
    callDistributor(makeDistributor(distributorName), "unregister", "(Ljava/lang/String;)V",
                    token);
}

void PlatformBridge::sendRegister(const QString &token, const QString &description,
                                  const QString &vapidPublicKey) const
{
    if (!binding)
        return;
    callDistributor(binding->distributor, "register",
                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", token,
                    description, vapidPublicKey);
}

void PlatformBridge::sendUnregister(const QString &token) const
{
    if (binding)
        callDistributor(binding->distributor, "unregister", "(Ljava/lang/String;)V", token);
}

void PlatformBridge::sendAcknowledge(const QString &token, const QString &messageId) const
{
    if (!binding)
        return;
    callDistributor(binding->distributor, "acknowledge",
                    "(Ljava/lang/String;Ljava/lang/String;)V", token, messageId);
}

// Asks MessageReceiver to deliver the events it kept for the token; they
// come back through the natives on this thread before the call returns. A
// receiver without the method (a test's double) kept nothing: the lookup
// fails quietly.
void PlatformBridge::requestStoredEvents(const QString &token, bool wakeProcess)
{
    const JniObject context = applicationContext();
    const JniObject javaToken = JniObject::fromString(token);
    if (!javaToken.isValid())
        return;
    if (wakeProcess) {
        JniObject::callStaticMethod<void>("org/veltro/tidewire/MessageReceiver", "deliverStored",
                                          "(Landroid/content/Context;Ljava/lang/String;Z)V",
                                          context.object(), javaToken.object<jstring>(),
                                          jboolean(JNI_TRUE));
        return;
    }
    JniObject::callStaticMethod<void>("org/veltro/tidewire/MessageReceiver", "deliverStored",
                                      "(Landroid/content/Context;Ljava/lang/String;)V",
                                      context.object(), javaToken.object<jstring>());
}

} // namespace Tidewire
