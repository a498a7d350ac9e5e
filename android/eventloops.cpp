// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether a connector's thread runs now. On Android Qt stops the event loop
// of the GUI thread (the thread of a QGuiApplication) while the application
// is suspended, unless the meta-data "android.app.background_running" is
// true; a worker QThread, and the main thread of a QCoreApplication or a
// QAndroidService, keep running. Events queued to a stopped thread wait,
// and are lost with the process: the Java side keeps them in its store and
// wakes the application's other process when no connector here can run.

#include "clientlog_p.h"
#include "jni_p.h"
#include "platformbridge_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <atomic>
#include <mutex>

#ifdef Q_OS_ANDROID
#include <QtCore/private/qjnihelpers_p.h>
#endif

namespace Tidewire {

namespace {

// Qt reports Inactive (paused) before Suspended (stopped): a paused
// application counts as stopped already, which errs on the safe side.
std::atomic<bool> applicationActive{true};

// Back in the foreground: connectors of the GUI thread take what was stored
// for them meanwhile.
void setActive(bool active)
{
    if (applicationActive.exchange(active) == active || !active)
        return;
    if (PlatformEvents *events = PlatformBridge::events())
        events->applicationResumed();
}

#ifdef Q_OS_ANDROID
class PauseWatch : public QtAndroidPrivate::ResumePauseListener
{
public:
    void handlePause() override { setActive(false); }
    void handleResume() override { setActive(true); }
};

std::atomic<int> backgroundRunning{-1}; // -1: not asked yet

bool eventLoopsRunInBackground()
{
    int known = backgroundRunning.load();
    if (known < 0) {
        const jboolean runs = QJniObject::callStaticMethod<jboolean>(
            "org/veltro/tidewire/MessageReceiver", "eventLoopsRunInBackground",
            "(Landroid/content/Context;)Z", applicationContext().object());
        QJniEnvironment env;
        env.checkAndClearExceptions();
        known = runs ? 1 : 0;
        backgroundRunning.store(known);
    }
    return known == 1;
}

void watchPauses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        static PauseWatch watch;
        QtAndroidPrivate::registerResumePauseListener(&watch);
    });
}
#else
// Elsewhere the GUI application's own signal tells (Qt Core cannot name
// QGuiApplication): a desktop never stops the loop, but a program can
// say that it would, as a test does.
class StateWatch : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
public Q_SLOTS:
    void stateChanged(Qt::ApplicationState state) { setActive(state == Qt::ApplicationActive); }
};

void watchPauses()
{
    static QPointer<QCoreApplication> watched;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || watched == app)
        return;
    watched = app;
    auto *watch = new StateWatch(app);
    QObject::connect(app, SIGNAL(applicationStateChanged(Qt::ApplicationState)), watch,
                     SLOT(stateChanged(Qt::ApplicationState)));
}
#endif

} // namespace

bool PlatformBridge::isStoppableGuiThread(const QThread *thread)
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && thread == app->thread() && app->inherits("QGuiApplication");
}

bool PlatformBridge::eventLoopRuns(const QThread *thread)
{
    if (!isStoppableGuiThread(thread))
        return true;
#ifdef Q_OS_ANDROID
    if (backgroundRunning.load() == 1)
        return true;
#endif
    return applicationActive.load();
}

void PlatformBridge::watchThread(const QThread *thread)
{
    if (!isStoppableGuiThread(thread))
        return;
    watchPauses();
#ifdef Q_OS_ANDROID
    if (eventLoopsRunInBackground())
        return;
    qCInfo(ClientLog,
           "This connector lives on the GUI thread, whose event loop Qt stops while the "
           "application is in the background: pushes that arrive then are kept and delivered by "
           "the wake process, or when the application returns. To receive them in this process, "
           "move the connector to a worker QThread, or set the meta-data "
           "android.app.background_running to true.");
#endif
}

} // namespace Tidewire

#ifndef Q_OS_ANDROID
#include "eventloops.moc"
#endif
