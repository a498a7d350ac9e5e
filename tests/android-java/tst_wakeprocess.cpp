// SPDX-License-Identifier: LGPL-2.1-or-later
// The wake process as Qt starts it on Android, with stand-ins that fail as
// the platform does: Qt holds Android's main thread in the service's
// onCreate() until main() has constructed a QAndroidService and reached its
// event loop; a plain QCoreApplication never releases it (on a device the
// process is then ended). One scenario per process, as one process has one
// application object:
//
//   tst_wakeprocess plain   the old pattern: QCoreApplication in main()
//   tst_wakeprocess wake    Tidewire::WakeProcess: released, and the stored
//                           message reaches a delivery-only connector
//   tst_wakeprocess suspended  a main process whose GUI loop Qt stops in the
//                           background: a push is stored and wakes the other
//                           process, and is taken here once the loop runs
//   tst_wakeprocess multiwindow  the same in multi-window mode (split screen,
//                           freeform, picture-in-picture), where Qt sends
//                           Suspended at onStop() without Inactive before it
//
// The wake scenario also prints the time from the broadcast to the
// handler, for the README's figures; it asserts nothing about it.

#include "../common/testjvm.h"

#include <Tidewire/Connector>
#include <Tidewire/WakeProcess>

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

const QString Service = QStringLiteral("wake");
const QString Token = QStringLiteral("{00000000-0000-4000-8000-0000000000aa}");

int failures = 0;

void check(bool condition, const char *what, const QString &detail = QString())
{
    std::printf("%s %s%s%s\n", condition ? "PASS" : "FAIL", what, detail.isEmpty() ? "" : ": ",
                qPrintable(detail));
    if (!condition)
        ++failures;
}

jstring javaString(JNIEnv *env, const QString &text)
{
    return env->NewString(reinterpret_cast<const jchar *>(text.utf16()), jsize(text.size()));
}

QByteArray digest(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly)
        ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
        : QByteArray();
}

} // namespace

int main(int argc, char *argv[])
{
    const bool wake = argc > 1 && std::strcmp(argv[1], "wake") == 0;
    const bool multiWindow = argc > 1 && std::strcmp(argv[1], "multiwindow") == 0;
    const bool suspended = multiWindow || (argc > 1 && std::strcmp(argv[1], "suspended") == 0);
    if (argc < 2 || (!wake && !suspended && std::strcmp(argv[1], "plain") != 0)) {
        std::fprintf(stderr, "usage: tst_wakeprocess plain|wake|suspended|multiwindow\n");
        return 2;
    }
    QTemporaryDir dir;
    const QString files = dir.filePath(QStringLiteral("files"));
    const QString statePath = files + QStringLiteral("/settings/tidewire-") + Service;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(files + QStringLiteral("/settings")));
    {
        // The main process registered, and keeps the state file.
        QSettings state(statePath, QSettings::IniFormat);
        state.setValue(QStringLiteral("Client/Token"), Token);
        state.setValue(QStringLiteral("Client/Endpoint"), QStringLiteral("https://push.example/w"));
    }
    const QByteArray stateBefore = digest(statePath);

    EmbeddedJvm jvm;
    QString error;
    if (!TestJvm::start(jvm, QString::fromUtf8(TIDEWIRE_ANDROID_CLASSES).split(QLatin1Char('|')),
                        &error, EmbeddedJvm::LoadHook::Later)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    JNIEnv *env = jvm.env();
    const jclass scene = env->FindClass("org/veltro/tidewire/Scene");
    const jclass wakeScene = env->FindClass("org/veltro/tidewire/WakeScene");
    if (!scene || !wakeScene) {
        env->ExceptionDescribe();
        return 1;
    }
    const jstring noBackup = javaString(env, dir.filePath(QStringLiteral("no_backup")));
    const jstring filesFolder = javaString(env, files);
    env->CallStaticVoidMethod(
        scene, env->GetStaticMethodID(scene, "start", "(Ljava/lang/String;Ljava/lang/String;I)V"),
        noBackup, filesFolder, jint(34));
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        return 1;
    }

    // The broadcast reaches the main process, which has no connector that
    // can run: the message is stored and the wake service bound.
    const auto broadcast = std::chrono::steady_clock::now();
    const jstring token = javaString(env, Token);
    const jstring action = javaString(env, QStringLiteral("MESSAGE"));
    const QByteArray body("for the wake process");
    const jbyteArray bytes = env->NewByteArray(jsize(body.size()));
    env->SetByteArrayRegion(bytes, 0, jsize(body.size()), reinterpret_cast<const jbyte *>(body.data()));
    env->CallStaticVoidMethod(
        scene,
        env->GetStaticMethodID(scene, "receive",
                               "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;[BLjava/lang/String;)V"),
        action, token, nullptr, bytes, nullptr);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        return 1;
    }

    // The wake process: Qt loads the library, Android's main thread runs
    // the service's onCreate(), and main() runs on Qt's thread (here this one).
    if (!jvm.runLoadHook(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    if (suspended) {
        // The main process: Qt runs the application's GUI thread.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        Tidewire::Connector push(Service);
        QList<QByteArray> messages;
        QObject::connect(&push, &Tidewire::Connector::messageReceived, &app,
                         [&](const QByteArray &message) { messages.append(message); });
        QCoreApplication::processEvents(); // the connector claims its token
        check(messages == QList<QByteArray>{body}, "the stored message reaches the connector");
        const auto stored = [&] {
            const jint n = env->CallStaticIntMethod(scene, env->GetStaticMethodID(scene, "stored", "()I"));
            return env->ExceptionCheck() ? -1 : n;
        };
        const auto binds = [&] {
            const auto calls = static_cast<jobjectArray>(env->CallStaticObjectMethod(
                scene, env->GetStaticMethodID(scene, "serviceCalls", "()[Ljava/lang/String;")));
            const jsize n = !env->ExceptionCheck() && calls ? env->GetArrayLength(calls) : -1;
            env->DeleteLocalRef(calls);
            return n;
        };
        const jsize bindsBefore = binds();

        // Home pressed: Qt stops the GUI thread's loop (here: it is not run),
        // after Inactive at onPause(), except in multi-window mode.
        if (!multiWindow)
            Q_EMIT app.applicationStateChanged(Qt::ApplicationInactive);
        Q_EMIT app.applicationStateChanged(Qt::ApplicationSuspended);
        env->CallStaticVoidMethod(
            scene,
            env->GetStaticMethodID(scene, "receive",
                                   "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;[BLjava/lang/String;)V"),
            action, token, nullptr, bytes, javaString(env, QStringLiteral("m-2")));
        check(!env->ExceptionCheck(), "the broadcast is taken");
        check(stored() == 1, "stored while the loop stands: a killed process loses nothing");
        check(binds() == bindsBefore + 1, "the wake process is bound for it");
        QCoreApplication::processEvents();
        check(messages.size() == 1, "nothing was queued to the stopped loop");

        // Back in the foreground: the connector takes what waits.
        Q_EMIT app.applicationStateChanged(Qt::ApplicationActive);
        QCoreApplication::processEvents();
        check(messages.size() == 2, "taken once the loop runs again");
        check(stored() == 0, "the store is empty");
        const QStringList warnings = TestJvm::jniWarnings();
        check(warnings.isEmpty(), "no -Xcheck:jni warning", warnings.join(QLatin1Char('\n')));
        std::fflush(stdout);
        jvm.abandon();
        return failures == 0 ? 0 : 1;
    }

    env->CallStaticVoidMethod(wakeScene, env->GetStaticMethodID(wakeScene, "startService", "(J)V"),
                              jlong(wake ? 10000 : 3000));
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        return 1;
    }

    QByteArray received;
    double millis = -1;
    if (wake) {
        check(Tidewire::WakeProcess::isRequested(3, std::array<char *, 3>{argv[0], const_cast<char *>("-x"),
                                                               const_cast<char *>("-tidewire-wake")}
                                                     .data()),
              "the wake argument is found");
        const auto app = Tidewire::WakeProcess::createApplication(argc, argv);
        Tidewire::Connector push(Service);
        QObject::connect(&push, &Tidewire::Connector::messageReceived, app.get(),
                         [&](const QByteArray &message) {
                             received = message;
                             millis = std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - broadcast)
                                          .count();
                             QCoreApplication::quit();
                         });
        QTimer::singleShot(10000, app.get(), &QCoreApplication::quit);
        app->exec();
        // Only messages are taken from the store here; an answer that would
        // change the registration (here: a new endpoint) still leaves the
        // state file to the main process.
        const jclass library = env->FindClass("org/veltro/tidewire/Library");
        const jmethodID newEndpoint = library
            ? env->GetStaticMethodID(library, "newEndpoint", "(Ljava/lang/String;Ljava/lang/String;)V")
            : nullptr;
        check(newEndpoint != nullptr, "the natives' class offers newEndpoint");
        if (newEndpoint) {
            env->CallStaticVoidMethod(library, newEndpoint, token,
                                      javaString(env, QStringLiteral("https://push.example/elsewhere")));
        }
        check(!env->ExceptionCheck(), "a new endpoint reaches the wake process's connector");
        env->ExceptionClear();
        QCoreApplication::processEvents();
        check(Tidewire::WakeProcess::isActive(), "this is a wake process");
        check(push.state() == Tidewire::Connector::Registered, "the connector keeps its registration");
    } else {
        // The pattern of earlier versions of this library's README.
        QCoreApplication app(argc, argv);
        Tidewire::Connector push(Service);
        QTimer::singleShot(4000, &app, &QCoreApplication::quit);
        app.exec();
    }
    const jstring outcome = static_cast<jstring>(env->CallStaticObjectMethod(
        wakeScene, env->GetStaticMethodID(wakeScene, "awaitService", "()Ljava/lang/String;")));
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        return 1;
    }
    const QString result = outcome ? TestJvm::text(env, outcome) : QString();

    if (wake) {
        check(result == QLatin1String("released"), "WakeProcess releases Android's main thread", result);
        check(received == body, "the stored message reaches the connector",
              QString::fromUtf8(received));
        check(digest(statePath) == stateBefore, "the state file is left as it was");
        std::printf("broadcast to handler through the wake path (desktop stand-in): %.1f ms\n", millis);
    } else {
        check(result.startsWith(QLatin1String("ANR")),
              "a plain QCoreApplication never releases Android's main thread", result);
    }
    const QStringList warnings = TestJvm::jniWarnings();
    check(warnings.isEmpty(), "no -Xcheck:jni warning", warnings.join(QLatin1Char('\n')));
    std::fflush(stdout);
    // The connector's Java objects went with it; the JVM may end.
    jvm.abandon();
    return failures == 0 ? 0 : 1;
}
