// SPDX-License-Identifier: LGPL-2.1-or-later
// The bridge's calls to a distributor and to the event store, through the
// static methods of the Java class org.veltro.tidewire.Library, which hands
// them to the platform. The distributor answers later through the native
// methods of Library.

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

constexpr char LibraryClass[] = "org/veltro/tidewire/Library";

template <std::size_t N, std::size_t... I>
void callWithStrings(const char *method, const char *signature, jobject context,
                     const std::array<JavaString, N> &strings, std::index_sequence<I...>)
{
    JniObject::callStaticMethod<void>(LibraryClass, method, signature, context,
                                      jstring(strings[I])...);
}

// Calls a static void method of Library with the application context and
// string arguments. A Java exception from the call is printed and cleared;
// the connector carries on as after a successful call.
template <typename... Texts>
void callLibrary(const char *method, const char *signature, const Texts &...texts)
{
    const JniObject context = applicationContext();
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
        callWithStrings(method, signature, context.object(), strings,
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
    QString distributorName; // where this bridge's requests go
};

PlatformBridge::PlatformBridge() = default;
PlatformBridge::~PlatformBridge() = default;

QString PlatformBridge::chooseDistributor()
{
    const JniObject context = applicationContext();
    const JniObject name = JniObject::callStaticObjectMethod(
        LibraryClass, "selectDistributor", "(Landroid/content/Context;)Ljava/lang/String;",
        context.object());
    return name.isValid() ? name.toString() : QString();
}

void PlatformBridge::bind(const QString &distributorName)
{
    if (!binding)
        binding = std::make_unique<Binding>();
    binding->distributorName = distributorName;
}

void PlatformBridge::release()
{
    binding.reset();
}

bool PlatformBridge::isBound() const
{
    return binding != nullptr;
}

bool PlatformBridge::isDistributorInstalled(const QString &distributorName)
{
    const JniObject context = applicationContext();
    const JniObject name = JniObject::fromString(distributorName);
    const JniObject answer = JniObject::callStaticObjectMethod(
        LibraryClass, "installState",
        "(Landroid/content/Context;Ljava/lang/String;)Ljava/lang/String;", context.object(),
        name.object<jstring>());
    // A failed lookup cannot tell.
    return !answer.isValid() || answer.toString() != QLatin1String("missing");
}

void PlatformBridge::unregisterAt(const QString &distributorName, const QString &token)
{
    callLibrary("unregister", "(Landroid/content/Context;Ljava/lang/String;Ljava/lang/String;)V",
                distributorName, token);
}

void PlatformBridge::sendRegister(const QString &token, const QString &description,
                                  const QString &vapidPublicKey) const
{
    if (!binding)
        return;
    callLibrary("register",
                "(Landroid/content/Context;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                "Ljava/lang/String;)V",
                binding->distributorName, token, description, vapidPublicKey);
}

void PlatformBridge::sendUnregister(const QString &token) const
{
    if (binding)
        unregisterAt(binding->distributorName, token);
}

void PlatformBridge::sendAcknowledge(const QString &token, const QString &messageId) const
{
    if (!binding)
        return;
    callLibrary("acknowledge",
                "(Landroid/content/Context;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
                binding->distributorName, token, messageId);
}

void PlatformBridge::forgetToken(const QString &token)
{
    callLibrary("forgetToken", "(Landroid/content/Context;Ljava/lang/String;)V", token);
}

// The events kept for the token come back through the natives on this
// thread before the call returns.
void PlatformBridge::requestStoredEvents(const QString &token, bool wakeProcess)
{
    const JniObject context = applicationContext();
    const JniObject javaToken = JniObject::fromString(token);
    if (!javaToken.isValid())
        return;
    JniObject::callStaticMethod<void>(LibraryClass, "deliverStored",
                                      "(Landroid/content/Context;Ljava/lang/String;Z)V",
                                      context.object(), javaToken.object<jstring>(),
                                      jboolean(wakeProcess ? JNI_TRUE : JNI_FALSE));
}

} // namespace Tidewire
