// SPDX-License-Identifier: LGPL-2.1-or-later
#include <Tidewire/loopbackdistributor.h>

#include "clientlog_p.h"
#include "connector_p.h"
#include "hostjni_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QThread>

#include <jni.h>

#include <dlfcn.h>

#include <cstring>
#include <utility>
#include <vector>

namespace Tidewire {

namespace {

using CreateJavaVM = jint(JNICALL *)(JavaVM **, void **, void *);

constexpr char serviceClass[] = "org/veltro/tidewire/LoopbackPushService";

// A JVM cannot be created again in a process that ended one.
bool jvmEverCreated = false;

// The folder of the file this library was loaded from.
QString libraryFolder()
{
    // dladdr maps an address back to the loaded object that contains it. The anchor has to be
    // static: a local variable would lie on the stack, which belongs to no library.
    Dl_info info{};
    static const int anchor = 0;
    if (!dladdr(&anchor, &info) || !info.dli_fname)
        return {};
    return QFileInfo(QFile::decodeName(info.dli_fname)).canonicalPath();
}

// The first source that yields something wins: the environment variable, the build tree's jar,
// then a path relative to the installed library. The result may be empty or name a missing file;
// start() checks for both.
QString defaultJar()
{
    const QString fromEnvironment = qEnvironmentVariable("TIDEWIRE_LOOPBACK_JAR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QString folder = libraryFolder();
    if (folder.isEmpty())
        return {};
    // Both sides have their symbolic links resolved, so they compare as plain strings. If the
    // build folder no longer exists, its canonical path is empty and cannot equal folder, which is
    // not empty here.
    if (folder == QFileInfo(QStringLiteral(TIDEWIRE_BUILD_LIBRARY_DIR)).canonicalFilePath())
        return QStringLiteral(TIDEWIRE_BUILD_LOOPBACK_JAR);
    return QDir::cleanPath(folder + QLatin1Char('/')
                           + QStringLiteral(TIDEWIRE_LOOPBACK_JAR_FROM_LIBDIR));
}

// libjvm of the JDK or JRE named by JAVA_HOME, else of the one the library
// was built with, else Debian's default, else wherever the dynamic linker
// looks.
QStringList jvmCandidates()
{
    QStringList homes;
    const QString javaHome = qEnvironmentVariable("JAVA_HOME");
    if (!javaHome.isEmpty())
        homes.append(javaHome);
    homes.append(QStringLiteral(TIDEWIRE_BUILD_JAVA_HOME));
    homes.append(QStringLiteral("/usr/lib/jvm/default-java"));
    QStringList candidates;
    for (const QString &home : std::as_const(homes)) {
        if (!home.isEmpty())
            candidates.append(home + QStringLiteral("/lib/server/libjvm.so"));
    }
    // A name without a slash makes dlopen search the linker's own paths. Duplicates arise when
    // JAVA_HOME names one of the fixed homes; the earlier entry stays, so the order of preference
    // holds.
    candidates.append(QStringLiteral("libjvm.so"));
    candidates.removeDuplicates();
    return candidates;
}

// Calls a static method of the service on env; false if it threw.
bool callService(JNIEnv *env, const char *method, const char *signature, jvalue *result)
{
    const jclass service = env->FindClass(serviceClass);
    // A class that is not found leaves service null, and GetStaticMethodID must not be called with
    // that. The failed lookup has then already raised a Java exception, which is handled below.
    const jmethodID id = service ? env->GetStaticMethodID(service, method, signature) : nullptr;
    if (id) {
        // The last character of the signature tells the return type: "()Z" ends in 'Z' and calls
        // the boolean variant, while "()Ljava/lang/String;" ends in ';' and falls to the object
        // variant. The null argument array limits this to methods without parameters.
        switch (signature[std::strlen(signature) - 1]) {
        case 'V': env->CallStaticVoidMethodA(service, id, nullptr); break;
        case 'Z': result->z = env->CallStaticBooleanMethodA(service, id, nullptr); break;
        case 'I': result->i = env->CallStaticIntMethodA(service, id, nullptr); break;
        default: result->l = env->CallStaticObjectMethodA(service, id, nullptr); break;
        }
    }
    const bool threw = env->ExceptionCheck();
    // Covers failed lookups as well as exceptions from the method itself. A pending exception
    // would make most later JNI calls on this thread invalid, so it is printed to standard error
    // and cleared.
    if (threw) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    if (service)
        env->DeleteLocalRef(service);
    // Also false if the class or method was not found. An object in result is a local reference
    // that the caller has to delete.
    return id && !threw;
}

} // namespace

// State behind LoopbackDistributor. A non-null vm is what counts as running; start() sets vm and
// thread together, and thread keeps its old value after vm is reset, so it means something only
// while vm is set.
class LoopbackDistributorPrivate
{
public:
    // The environment of the thread that created the VM, if this is it.
    JNIEnv *env() const;

    // Worked out when the object is made, so a later change of TIDEWIRE_LOOPBACK_JAR has no effect
    // on it.
    QString jarPath = defaultJar();
    QStringList jvmOptions;
    QString errorString;
    JavaVM *vm = nullptr;          // created by start(), null once ended or left
    QThread *thread = nullptr;     // the thread that created it
};

JNIEnv *LoopbackDistributorPrivate::env() const
{
    JNIEnv *env = nullptr;
    // A JNIEnv is valid only on its own thread. The comparison also turns away other threads that
    // are attached to the VM, for which GetEnv would succeed.
    if (!vm || QThread::currentThread() != thread
        || vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK)
        return nullptr;
    return env;
}

LoopbackDistributor::LoopbackDistributor()
    : d(std::make_unique<LoopbackDistributorPrivate>())
{
}

LoopbackDistributor::~LoopbackDistributor()
{
    stop();
}

QString LoopbackDistributor::jarPath() const
{
    return d->jarPath;
}

void LoopbackDistributor::setJarPath(const QString &jarPath)
{
    d->jarPath = jarPath;
}

QStringList LoopbackDistributor::jvmOptions() const
{
    return d->jvmOptions;
}

void LoopbackDistributor::setJvmOptions(const QStringList &options)
{
    d->jvmOptions = options;
}

bool LoopbackDistributor::isRunning() const
{
    // Tells whether this object holds a VM, not whether the process has one: it is false too after
    // stop() left the VM to live on.
    return d->vm != nullptr;
}

QString LoopbackDistributor::errorString() const
{
    return d->errorString;
}

bool LoopbackDistributor::start()
{
    if (d->vm)
        return true;
    const auto fail = [this](const QString &error) {
        d->errorString = error;
        qCWarning(ClientLog, "%s", qUtf8Printable(error));
        return false;
    };
    // The flag is shared by the whole process, so a VM started through another LoopbackDistributor
    // blocks this one as well.
    if (jvmEverCreated)
        return fail(QStringLiteral("The loopback distributor cannot start again: a process "
                                   "has one Java VM in its life"));
    if (d->jarPath.isEmpty() || !QFileInfo(d->jarPath).isFile())
        return fail(QStringLiteral("The loopback distributor's jar is not at \"%1\": install "
                                   "Tidewire with it, or name it with TIDEWIRE_LOOPBACK_JAR "
                                   "or LoopbackDistributor::setJarPath()")
                        .arg(d->jarPath));
    // The class path is one string of entries separated by ':', so a jar
    // whose path holds one cannot be named.
    if (d->jarPath.contains(QDir::listSeparator()))
        return fail(QStringLiteral("The loopback distributor's jar path may not contain '%1': %2")
                        .arg(QDir::listSeparator(), d->jarPath));

    CreateJavaVM create = nullptr;
    QStringList tried;
    for (const QString &candidate : jvmCandidates()) {
        // Never closed: a Java VM cannot be unloaded.
        if (void *library = dlopen(QFile::encodeName(candidate).constData(), RTLD_NOW)) {
            // A library that loads but lacks the symbol is passed over like one that does not
            // load, and is listed in the error message too.
            create = reinterpret_cast<CreateJavaVM>(dlsym(library, "JNI_CreateJavaVM"));
            if (create)
                break;
        }
        tried.append(candidate);
    }
    if (!create)
        return fail(QStringLiteral("No Java VM found for the loopback distributor (tried %1): "
                                   "install a JDK or JRE 11 or newer (Debian: "
                                   "default-jre-headless) or set JAVA_HOME to one")
                        .arg(tried.join(QStringLiteral(", "))));

    // -Xrs reduces the VM's use of operating system signals, so that SIGINT and SIGTERM, for
    // example, stay with the host program.
    QList<QByteArray> texts{"-Djava.class.path=" + QFile::encodeName(d->jarPath), "-Xrs"};
    for (const QString &option : std::as_const(d->jvmOptions))
        texts.append(option.toLocal8Bit());
    std::vector<JavaVMOption> options;
    // The options point into the byte arrays of texts, so texts must be complete before this loop
    // and stay alive and unchanged until the VM is created.
    for (QByteArray &text : texts)
        options.push_back({text.data(), nullptr});
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = jint(options.size());
    args.options = options.data();
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM *vm = nullptr;
    JNIEnv *env = nullptr;
    // Set before the call, so a failed creation also uses up the process's one attempt.
    jvmEverCreated = true;
    const jint created = create(&vm, reinterpret_cast<void **>(&env), &args);
    if (created != JNI_OK)
        return fail(QStringLiteral("The Java VM did not start (JNI_CreateJavaVM: %1); check "
                                   "the JVM options: %2")
                        .arg(created)
                        .arg(d->jvmOptions.join(QLatin1Char(' '))));
    // Both fields must be set before the steps below: on failure these call stop(), which returns
    // at once without vm and cannot get an environment without thread.
    d->vm = vm;
    d->thread = QThread::currentThread();
    // The library registers its native methods with Library, as the VM does
    // when Android loads it.
    if (JNI_OnLoad(vm, nullptr) == JNI_ERR) {
        stop();
        return fail(QStringLiteral("The library could not load into the Java VM: is \"%1\" "
                                   "the loopback distributor's jar?")
                        .arg(d->jarPath));
    }
    jvalue started{};
    // Two failures meet here: the call threw or was not found, or start returned false.
    if (!callService(env, "start", "()Z", &started) || !started.z) {
        stop();
        return fail(QStringLiteral("The loopback push service did not start: its reason is "
                                   "on standard error"));
    }
    d->errorString.clear();
    return true;
}

int LoopbackDistributor::port() const
{
    JNIEnv *env = d->env();
    jvalue port{};
    // 0 stands for no running VM, a call from another thread, or a Java call that failed.
    return env && callService(env, "port", "()I", &port) ? port.i : 0;
}

QString LoopbackDistributor::certificatePath() const
{
    JNIEnv *env = d->env();
    jvalue path{};
    if (!env || !callService(env, "certificatePath", "()Ljava/lang/String;", &path) || !path.l)
        return {};
    const auto string = static_cast<jstring>(path.l);
    // Java counts UTF-16 units and QChar holds one, so the text is copied straight into the
    // QString without conversion.
    const jsize length = env->GetStringLength(string);
    QString text(length, Qt::Uninitialized);
    env->GetStringRegion(string, 0, length, reinterpret_cast<jchar *>(text.data()));
    // This thread did not enter from Java, so no return to Java frees its local references;
    // without this, each call would leave one behind.
    env->DeleteLocalRef(string);
    return text;
}

void LoopbackDistributor::stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (!d->vm)
        return;
    JNIEnv *env = d->env();
    if (!env) {
        qCWarning(ClientLog, "LoopbackDistributor::stop() is called on a thread other than "
                             "the one that started it: the Java VM is left to end with the "
                             "process");
        d->vm = nullptr;
        return;
    }
    jvalue none{};
    // The outcome is ignored: shutdown goes on even if the Java method threw, or if the jar has no
    // such class.
    callService(env, "stop", "()V", &none);
    bool connectorsLive = false;
    if (LiveConnectors *live = liveConnectors()) {
        // The lock covers just this look at the list and is released before the VM is ended.
        const QMutexLocker lock(&live->mutex);
        connectorsLive = !live->list.isEmpty();
    }
    // From here on isRunning() is false, whichever way the function leaves.
    JavaVM *const vm = std::exchange(d->vm, nullptr);
    if (connectorsLive) {
        qCWarning(ClientLog, "Connectors still live while the loopback distributor stops: "
                             "the Java VM is left to end with the process. Delete them first.");
        return;
    }
    // No connector calls into Java any more; the library forgets the VM
    // before it ends.
    HostJni::setJavaVM(nullptr);
    // DestroyJavaVM waits until no other non-daemon Java thread is left, so it can block; the
    // service is therefore told to stop first.
    vm->DestroyJavaVM();
}

} // namespace Tidewire
