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
#include "statewatch_p.h"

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

// How Qt tells of the activity's lifecycle (its Android plugin's
// updateApplicationState(), called from QtActivityDelegate.java in 6.4 and
// QtActivityBase.java from 6.8): onPause() sends ApplicationInactive, but
// not in multi-window mode (split screen, freeform windows,
// picture-in-picture), where the application stays visible; onStop() sends
// ApplicationSuspended, after which Qt stops the GUI thread's event loop;
// onResume() sends ApplicationActive and the loop runs again. Qt's
// resume/pause listeners hear only Active and Inactive, on Android's main
// thread, at once. The state itself reaches the GUI thread as an event (the
// signal applicationStateChanged), which an idle GUI thread takes before its
// loop stops. The application counts as suspended from the first of these
// that says it is not active, so that a Suspended without an Inactive
// before it is heard too, until Active comes again. A paused application
// counts as stopped already, which errs on the safe side.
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

// Qt's loader turns the meta-data "android.app.background_running" into
// this variable before main() (0 when true, else 1), and Qt's platform
// plugin reads only the variable, once, as an integer: unset or not a
// number counts as 0, loops that keep running.
bool eventLoopsRunInBackground()
{
    static const bool runs = qEnvironmentVariableIntValue("QT_BLOCK_EVENT_LOOPS_WHEN_SUSPENDED") == 0;
    return runs;
}

void watchPauses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        static PauseWatch watch;
        QtAndroidPrivate::registerResumePauseListener(&watch);
    });
}
#endif

// The GUI application's own signal, on its thread (Qt Core cannot name
// QGuiApplication). Elsewhere than on Android it stands in for Qt's
// listeners too: a desktop never stops the loop, but a program can say that
// it would, as a test does, in the order Qt's Android plugin would.

void watchStates()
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

} // namespace

bool PlatformBridge::isStoppableGuiThread(const QThread *thread)
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && thread == app->thread() && app->inherits("QGuiApplication");
}

void StateWatch::stateChanged(Qt::ApplicationState state)
{
#ifndef Q_OS_ANDROID
    // Stands in for Qt's resume/pause listeners, which hear these two.
    if (state == Qt::ApplicationActive || state == Qt::ApplicationInactive)
        setActive(state == Qt::ApplicationActive);
#endif
    // Every state as the GUI thread takes it: Suspended comes without
    // Inactive in multi-window mode, and the loop stops after it. A change
    // taken late is followed by the next one, which Qt queued behind it.
    setActive(state == Qt::ApplicationActive);
}

bool PlatformBridge::eventLoopRuns(const QThread *thread)
{
    if (!isStoppableGuiThread(thread))
        return true;
#ifdef Q_OS_ANDROID
    if (eventLoopsRunInBackground())
        return true;
#endif
    return applicationActive.load();
}

void PlatformBridge::watchThread(const QThread *thread)
{
    if (!isStoppableGuiThread(thread))
        return;
    watchStates();
#ifdef Q_OS_ANDROID
    watchPauses();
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

