// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hostjni_p.h"

#include "jni_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace Tidewire::HostJni {

namespace {

// Runs JNI calls against one process-wide VM pointer. Until setJavaVM() has stored it,
// currentEnv() returns null, and calls give invalid objects or do nothing. A call by name gets the
// thread's environment, finds the class and method, passes its variadic arguments on as a va_list
// and clears any Java exception. Objects that outlive the call are held by global references in
// Data, which copies of an Object share, while LocalRef frees the temporary local ones.
std::atomic<JavaVM *> javaVM{nullptr};

// Detaches a thread that currentEnv() attached when the thread ends; a
// thread left attached would keep DestroyJavaVM waiting for ever.
struct ThreadAttachment
{
    // Stays null on threads the VM already knew, such as Java's own, so these are not detached
    // here.
    JavaVM *vm = nullptr;
    ~ThreadAttachment()
    {
        if (vm)
            vm->DetachCurrentThread();
    }
};
thread_local ThreadAttachment attachment;

QByteArray slashedName(const char *className)
{
    return QByteArray(className).replace('.', '/');
}

// FindClass, with a failed lookup's exception cleared.
jclass findClass(JNIEnv *env, const char *className)
{
    // The temporary byte array lives until the end of this full expression, long enough for
    // FindClass to read its data.
    const jclass clazz = env->FindClass(slashedName(className).constData());
    if (!clazz)
        Environment::checkAndClearExceptions(env, Environment::OutputMode::Silent);
    return clazz;
}

// Deletes a local reference at scope exit, early returns included. An attached native thread has
// no return to Java that would free them, so they would pile up until it detaches. It must not be
// copied, since both copies would delete the same reference.
struct LocalRef
{
    JNIEnv *env;
    jobject ref;
    ~LocalRef()
    {
        if (ref)
            env->DeleteLocalRef(ref);
    }
};

} // namespace

void setJavaVM(JavaVM *vm)
{
    javaVM.store(vm);
}

JNIEnv *currentEnv()
{
    JavaVM *vm = javaVM.load();
    if (!vm)
        return nullptr;
    JNIEnv *env = nullptr;
    const jint status = vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6);
    if (status == JNI_OK)
        return env;
    // Only a detached thread can be helped by attaching; another status, such as an unsupported
    // version, is final.
    if (status != JNI_EDETACHED)
        return nullptr;
    JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char *>("tidewire"), nullptr};
    if (vm->AttachCurrentThread(reinterpret_cast<void **>(&env), &args) != JNI_OK)
        return nullptr;
    // Set only after a successful attach, and it also makes the thread-local object exist, so that
    // its destructor runs at thread end.
    attachment.vm = vm;
    return env;
}

Environment::Environment()
    : m_env(currentEnv())
{
}

bool Environment::checkAndClearExceptions(OutputMode mode)
{
    return checkAndClearExceptions(m_env, mode);
}

bool Environment::checkAndClearExceptions(JNIEnv *env, OutputMode mode)
{
    // A null environment counts as no exception, so an Environment made without a VM can still be
    // asked.
    if (!env || !env->ExceptionCheck())
        return false;
    if (mode == OutputMode::Verbose)
        env->ExceptionDescribe(); // prints and clears
    env->ExceptionClear();
    return true;
}

struct Object::Data
{
    jobject ref = nullptr; // global reference
    jclass clazz = nullptr; // global reference to the object's class
    // Guards clazz and methods, which copies of one Object may fill from different threads.
    std::mutex mutex;
    QHash<QByteArray, jmethodID> methods;

    ~Data()
    {
        // Released on whatever thread drops the last copy.
        if (JNIEnv *env = currentEnv()) {
            env->DeleteGlobalRef(ref);
            if (clazz)
                env->DeleteGlobalRef(clazz);
        }
    }
};

Object::Object(jobject object)
{
    JNIEnv *env = currentEnv();
    if (!env || !object)
        return;
    auto data = std::make_shared<Data>();
    data->ref = env->NewGlobalRef(object);
    // d is set only once the global reference exists, so a valid Object has a non-null ref.
    if (data->ref)
        d = std::move(data);
}

Object::Object(const char *className, const char *signature, ...)
{
    JNIEnv *env = currentEnv();
    if (!env)
        return;
    const LocalRef clazz{env, findClass(env, className)};
    if (!clazz.ref)
        return;
    // JNI looks constructors up under the name "<init>", with a signature that returns void, such
    // as "()V".
    const jmethodID constructor = env->GetMethodID(static_cast<jclass>(clazz.ref), "<init>",
                                                   signature);
    if (!constructor) {
        Environment::checkAndClearExceptions(env);
        return;
    }
    va_list args;
    va_start(args, signature);
    const LocalRef made{env, env->NewObjectV(static_cast<jclass>(clazz.ref), constructor, args)};
    va_end(args);
    if (Environment::checkAndClearExceptions(env) || !made.ref)
        return;
    *this = Object(made.ref);
}

Object Object::callStaticObjectMethod(const char *className, const char *methodName,
                                      const char *signature, ...)
{
    JNIEnv *env = currentEnv();
    if (!env)
        return {};
    const LocalRef clazz{env, findClass(env, className)};
    if (!clazz.ref)
        return {};
    const jmethodID method = env->GetStaticMethodID(static_cast<jclass>(clazz.ref), methodName,
                                                    signature);
    if (!method) {
        Environment::checkAndClearExceptions(env);
        return {};
    }
    va_list args;
    va_start(args, signature);
    const LocalRef result{env, env->CallStaticObjectMethodV(static_cast<jclass>(clazz.ref),
                                                            method, args)};
    va_end(args);
    // After an exception the returned reference means nothing, so it is dropped. A method that
    // returns null also ends as an invalid Object, so callers can't tell the two apart.
    if (Environment::checkAndClearExceptions(env))
        return {};
    return Object(result.ref);
}

void Object::callStaticVoidMethod(const char *className, const char *methodName,
                                  const char *signature, ...)
{
    JNIEnv *env = currentEnv();
    if (!env)
        return;
    const LocalRef clazz{env, findClass(env, className)};
    if (!clazz.ref)
        return;
    const jmethodID method = env->GetStaticMethodID(static_cast<jclass>(clazz.ref), methodName,
                                                    signature);
    if (!method) {
        Environment::checkAndClearExceptions(env);
        return;
    }
    va_list args;
    va_start(args, signature);
    env->CallStaticVoidMethodV(static_cast<jclass>(clazz.ref), method, args);
    va_end(args);
    Environment::checkAndClearExceptions(env);
}

Object Object::fromString(const QString &string)
{
    JNIEnv *env = currentEnv();
    if (!env)
        return {};
    const LocalRef javaString{env, toJavaString(env, string)};
    // A failed conversion leaves a null reference and a pending OutOfMemoryError; once that is
    // cleared, the result is an invalid Object.
    Environment::checkAndClearExceptions(env);
    return Object(javaString.ref);
}

jobject Object::object() const
{
    return d ? d->ref : nullptr;
}

// A Java String is read directly; for another object its Java toString() is called first. Failures
// and a null answer give a null QString.
QString Object::toString() const
{
    JNIEnv *env = currentEnv();
    if (!env || !d)
        return {};
    const LocalRef stringClass{env, findClass(env, "java/lang/String")};
    if (stringClass.ref && env->IsInstanceOf(d->ref, static_cast<jclass>(stringClass.ref)))
        return fromJavaString(env, static_cast<jstring>(d->ref));
    const jmethodID method = cachedMethodId(env, "toString", "()Ljava/lang/String;");
    if (!method) {
        Environment::checkAndClearExceptions(env);
        return {};
    }
    const LocalRef text{env, env->CallObjectMethod(d->ref, method)};
    if (Environment::checkAndClearExceptions(env))
        return {};
    return fromJavaString(env, static_cast<jstring>(text.ref));
}

// Looks up an instance method's ID once per name and signature. The caller must have checked that
// d is set. IDs stay valid only while their class is loaded, which the global reference in clazz
// ensures for as long as the cache lives.
jmethodID Object::cachedMethodId(JNIEnv *env, const char *name, const char *signature) const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->clazz) {
        const LocalRef clazz{env, env->GetObjectClass(d->ref)};
        d->clazz = static_cast<jclass>(env->NewGlobalRef(clazz.ref));
        if (!d->clazz)
            return nullptr;
    }
    // The signature is part of the key, as in "toString ()Ljava/lang/String;", so overloads of one
    // name get separate entries.
    const QByteArray key = QByteArray(name) + ' ' + signature;
    const auto found = d->methods.constFind(key);
    if (found != d->methods.cend())
        return *found;
    // A failed lookup leaves NoSuchMethodError pending for the caller to
    // report and clear, and is not cached.
    const jmethodID id = env->GetMethodID(d->clazz, name, signature);
    if (id)
        d->methods.insert(key, id);
    return id;
}

} // namespace Tidewire::HostJni

namespace Tidewire {

// With no Android context on a desktop, the invalid object makes callers pass a null Context to
// Java.
JniObject applicationContext()
{
    return {};
}

} // namespace Tidewire
