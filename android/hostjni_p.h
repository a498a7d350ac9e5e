// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_HOSTJNI_P_H
#define TIDEWIRE_HOSTJNI_P_H

// The subset of Qt's QJniObject and QJniEnvironment that the distributor
// proxy uses, for desktop builds, where Qt has no JNI classes. It works on
// the JavaVM that loaded the library (JNI_OnLoad). References are global,
// so objects may be used and released on any thread; a thread that the VM
// does not know is attached on first use and detached when it ends.

#include <QtCore/QString>

#include <jni.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace Tidewire::HostJni {

void setJavaVM(JavaVM *vm);
// This thread's environment, attaching the thread when needed; null when
// no VM is known or attaching fails.
JNIEnv *currentEnv();

class Environment
{
public:
    enum class OutputMode { Silent, Verbose };

    Environment();
    Environment(const Environment &) = delete;
    Environment &operator=(const Environment &) = delete;

    bool isValid() const { return m_env != nullptr; }
    JNIEnv *jniEnv() const { return m_env; }
    JNIEnv *operator->() const { return m_env; }

    // Prints a pending Java exception with its stack trace (Verbose) and
    // clears it; true if there was one.
    bool checkAndClearExceptions(OutputMode mode = OutputMode::Verbose);
    static bool checkAndClearExceptions(JNIEnv *env, OutputMode mode = OutputMode::Verbose);

private:
    JNIEnv *m_env;
};

class Object
{
public:
    Object() noexcept = default;
    // Holds a new global reference to object; the caller keeps its own.
    Object(jobject object);
    // Constructs a Java object; className may be dotted or slashed.
    explicit Object(const char *className, const char *signature, ...);

    static Object callStaticObjectMethod(const char *className, const char *methodName,
                                         const char *signature, ...);
    // Calls a static void method. A missing method, like an exception the
    // method throws, is printed and cleared.
    template <typename Ret, typename... Args>
    static void callStaticMethod(const char *className, const char *methodName,
                                 const char *signature, Args &&...args)
    {
        static_assert(std::is_void_v<Ret>, "only void methods are supported");
        callStaticVoidMethod(className, methodName, signature, std::forward<Args>(args)...);
    }
    static Object fromString(const QString &string);

    // Calls a void instance method; a pending exception is cleared.
    template <typename Ret, typename... Args>
    void callMethod(const char *methodName, const char *signature, Args &&...args) const
    {
        static_assert(std::is_void_v<Ret>, "only void methods are supported");
        Environment env;
        if (!env.isValid() || !isValid())
            return;
        if (const jmethodID id = cachedMethodId(env.jniEnv(), methodName, signature))
            env->CallVoidMethod(object(), id, std::forward<Args>(args)...);
        env.checkAndClearExceptions();
    }

    bool isValid() const { return d != nullptr; }
    jobject object() const;
    template <typename T>
    T object() const { return static_cast<T>(object()); }
    QString toString() const;

private:
    static void callStaticVoidMethod(const char *className, const char *methodName,
                                     const char *signature, ...);
    struct Data;
    jmethodID cachedMethodId(JNIEnv *env, const char *name, const char *signature) const;
    std::shared_ptr<Data> d;
};

} // namespace Tidewire::HostJni

#endif // TIDEWIRE_HOSTJNI_P_H
