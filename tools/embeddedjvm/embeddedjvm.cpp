// SPDX-License-Identifier: LGPL-2.1-or-later
#include "embeddedjvm.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <vector>

namespace {

// The stream the VM passes is ignored, so even text it addresses to stdout ends up on stderr.
jint JNICALL printToStderr(FILE *, const char *format, va_list args)
{
    return std::vfprintf(stderr, format, args);
}

// A local reference freed at the end of the scope.
struct LocalRef
{
    // Filled by brace initialization, env first. The reference belongs to exactly one LocalRef: a
    // copy would delete it a second time.
    JNIEnv *env;
    jobject ref;
    ~LocalRef()
    {
        if (ref)
            env->DeleteLocalRef(ref);
    }
};

// Null when the lookup fails. The Java exception is already printed and cleared by then, so the
// caller only has to test the result and may go on using env.
jmethodID staticMethod(JNIEnv *env, jclass clazz, const char *method, const char *signature)
{
    const jmethodID id = env->GetStaticMethodID(clazz, method, signature);
    if (!id) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    return id;
}

} // namespace

// Does nothing after destroy() or abandon(), since both leave m_vm null; otherwise it can block
// for as long as DestroyJavaVM does.
EmbeddedJvm::~EmbeddedJvm()
{
    destroy();
}

// error is written without a check, so it must not be null. When only the load hook fails, the
// result is false but the VM stays: isCreated() is true, a second create() is refused, and
// runLoadHook() can be called again.
bool EmbeddedJvm::create(const QStringList &classPath, const QStringList &options, QString *error,
                         OutputFunction output, LoadHook loadHook)
{
    if (m_vm) {
        *error = QStringLiteral("the JVM runs already");
        return false;
    }
    // The class path is one string of entries separated by the platform's
    // separator: an entry that holds one would add other entries.
    const QChar separator = QDir::listSeparator();
    // With ':' as the separator, the entry "/opt/a:b.jar" would be read as "/opt/a" and "b.jar".
    for (const QString &entry : classPath) {
        if (entry.contains(separator)) {
            *error = QStringLiteral("a class path entry may not contain '%1': %2")
                         .arg(separator, entry);
            return false;
        }
    }
    // Owns the bytes that the JavaVMOption entries merely point to. It has to outlive
    // JNI_CreateJavaVM, and must not change once the pointers are taken.
    QList<QByteArray> texts;
    texts.append("-Djava.class.path=" + QFile::encodeName(classPath.join(separator)));
    for (const QString &option : options)
        texts.append(option.toLocal8Bit());

    std::vector<JavaVMOption> jvmOptions;
    for (QByteArray &text : texts)
        jvmOptions.push_back({text.data(), nullptr});
    // optionString is declared as a plain char pointer, hence the const_cast; the function itself
    // travels in the option's second field, extraInfo.
    jvmOptions.push_back({const_cast<char *>("vfprintf"),
                          reinterpret_cast<void *>(output ? output : printToStderr)});

    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = jint(jvmOptions.size());
    args.options = jvmOptions.data();
    // An option the VM does not know makes the creation fail instead of being dropped silently.
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM *vm = nullptr;
    JNIEnv *env = nullptr;
    const jint created = JNI_CreateJavaVM(&vm, reinterpret_cast<void **>(&env), &args);
    if (created != JNI_OK) {
        *error = QStringLiteral("JNI_CreateJavaVM failed (%1)").arg(created);
        return false;
    }
    // Stored before the hook runs, because runLoadHook() takes the VM from m_vm.
    m_vm = vm;
    m_env = env;
    return loadHook == LoadHook::Later || runLoadHook(error);
}

// On success JNI_OnLoad returns the JNI version it needs, so JNI_ERR alone counts as failure. A
// failure leaves the VM running.
bool EmbeddedJvm::runLoadHook(QString *error)
{
    if (!m_vm) {
        *error = QStringLiteral("no JVM");
        return false;
    }
    // The library registers Library's native methods here, as the VM
    // does when System.loadLibrary loads it on Android.
    if (JNI_OnLoad(m_vm, nullptr) == JNI_ERR) {
        *error = QStringLiteral("the library's JNI_OnLoad failed: is the loopback distributor "
                                "on the class path?");
        return false;
    }
    return true;
}

// A missing VM, class or method and a Java exception all end in a plain return, so the caller
// cannot tell them from success. Call it on the creating thread, the one m_env belongs to.
void EmbeddedJvm::callStaticVoid(const char *className, const char *method)
{
    if (!m_env)
        return;
    const LocalRef clazz{m_env, m_env->FindClass(className)};
    if (!clazz.ref) {
        m_env->ExceptionDescribe();
        m_env->ExceptionClear();
        return;
    }
    if (const jmethodID id = staticMethod(m_env, static_cast<jclass>(clazz.ref), method, "()V")) {
        m_env->CallStaticVoidMethod(static_cast<jclass>(clazz.ref), id);
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionDescribe();
            m_env->ExceptionClear();
        }
    }
}

// Gives a null QString for every failure, and also when the Java method itself returns null.
QString EmbeddedJvm::callStaticString(const char *className, const char *method)
{
    if (!m_env)
        return {};
    const LocalRef clazz{m_env, m_env->FindClass(className)};
    if (!clazz.ref) {
        m_env->ExceptionDescribe();
        m_env->ExceptionClear();
        return {};
    }
    const jmethodID id
        = staticMethod(m_env, static_cast<jclass>(clazz.ref), method, "()Ljava/lang/String;");
    if (!id)
        return {};
    const LocalRef result{m_env, m_env->CallStaticObjectMethod(static_cast<jclass>(clazz.ref), id)};
    if (m_env->ExceptionCheck()) {
        m_env->ExceptionDescribe();
        m_env->ExceptionClear();
        return {};
    }
    if (!result.ref)
        return {};
    const auto string = static_cast<jstring>(result.ref);
    // Java strings and QString both count UTF-16 units, so the text is copied straight across with
    // no conversion; a character outside the basic plane counts as 2 in both.
    const jsize length = m_env->GetStringLength(string);
    QString text(length, Qt::Uninitialized);
    m_env->GetStringRegion(string, 0, length, reinterpret_cast<jchar *>(text.data()));
    return text;
}

// Takes the threads from the keys of Thread.getAllStackTraces() and filters them. After a Java
// exception it returns the names gathered so far, so an empty list does not prove that
// DestroyJavaVM would return.
QStringList EmbeddedJvm::threadsKeepingItAlive() const
{
    QStringList names;
    // The local references made below belong to this frame, so the early returns need not free
    // them one by one.
    if (!m_env || m_env->PushLocalFrame(64) != JNI_OK)
        return names;
    JNIEnv *env = m_env;
    // Every step is checked before the next, as -Xcheck:jni asks.
    const auto failed = [env] {
        if (!env->ExceptionCheck())
            return false;
        env->ExceptionDescribe();
        env->ExceptionClear();
        return true;
    };
    // A lambda, so that each early return still reaches PopLocalFrame.
    const auto run = [&] {
        const jclass thread = env->FindClass("java/lang/Thread");
        if (failed())
            return;
        const jmethodID all = env->GetStaticMethodID(thread, "getAllStackTraces", "()Ljava/util/Map;");
        // Each lookup runs only if the one before it succeeded, since JNI lookups may not be made
        // with an exception pending. A failure anywhere leaves getName null, so one check covers
        // all five.
        const jmethodID current = all ? env->GetStaticMethodID(thread, "currentThread", "()Ljava/lang/Thread;") : nullptr;
        const jmethodID isAlive = current ? env->GetMethodID(thread, "isAlive", "()Z") : nullptr;
        const jmethodID isDaemon = isAlive ? env->GetMethodID(thread, "isDaemon", "()Z") : nullptr;
        const jmethodID getName = isDaemon ? env->GetMethodID(thread, "getName", "()Ljava/lang/String;") : nullptr;
        if (failed() || !getName)
            return;
        const jobject self = env->CallStaticObjectMethod(thread, current);
        if (failed())
            return;
        const jobject traces = env->CallStaticObjectMethod(thread, all);
        if (failed() || !traces)
            return;
        const jclass map = env->GetObjectClass(traces);
        const jmethodID keySet = env->GetMethodID(map, "keySet", "()Ljava/util/Set;");
        if (failed())
            return;
        const jobject keys = env->CallObjectMethod(traces, keySet);
        if (failed() || !keys)
            return;
        const jclass set = env->GetObjectClass(keys);
        const jmethodID toArray = env->GetMethodID(set, "toArray", "()[Ljava/lang/Object;");
        if (failed())
            return;
        const auto threads = static_cast<jobjectArray>(env->CallObjectMethod(keys, toArray));
        if (failed() || !threads)
            return;
        const jsize count = env->GetArrayLength(threads);
        for (jsize i = 0; i < count; ++i) {
            const jobject t = env->GetObjectArrayElement(threads, i);
            if (failed())
                return;
            // The array is a snapshot: a thread in it may have ended since, hence isAlive.
            const bool keeps = t && !env->IsSameObject(t, self) && env->CallBooleanMethod(t, isAlive);
            if (failed())
                return;
            if (keeps && !env->CallBooleanMethod(t, isDaemon)) {
                const auto name = static_cast<jstring>(env->CallObjectMethod(t, getName));
                if (failed())
                    return;
                const char *chars = name ? env->GetStringUTFChars(name, nullptr) : nullptr;
                // A thread whose name cannot be read is still listed, as "?".
                names.append(chars ? QString::fromUtf8(chars) : QStringLiteral("?"));
                if (chars)
                    env->ReleaseStringUTFChars(name, chars);
            } else if (failed()) {
                return;
            }
            // Freed on each pass, so that the references do not pile up in the frame when there
            // are many threads.
            env->DeleteLocalRef(t);
        }
    };
    run();
    env->PopLocalFrame(nullptr);
    return names;
}

// The VM and its threads go on until the process ends, but this object can no longer reach them:
// env() is null, and destroy() and the destructor do nothing.
void EmbeddedJvm::abandon()
{
    m_vm = nullptr;
    m_env = nullptr;
}

void EmbeddedJvm::destroy()
{
    if (!m_vm)
        return;
    m_vm->DestroyJavaVM();
    // Cleared so that a later destroy(), such as the destructor's, does not end the VM twice.
    m_vm = nullptr;
    m_env = nullptr;
}
