// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether a connector's thread runs now. On Android Qt stops the event loop
// of the GUI thread (the thread of a QGuiApplication) while the application
// is suspended, unless the meta-data "android.app.background_running" is
// true; a worker QThread, and the main thread of a QCoreApplication or a
// QAndroidService, keep running. Events queued to a stopped thread wait,
// and are lost with the process: the Java side keeps them in its store and
// wakes the application's other process when no connector here can run.

#include "clientlog_p.h"
#include "connector_p.h"
#include "jni_p.h"

#include <QtCore/QCoreApplication>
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

#ifdef Q_OS_ANDROID
class PauseWatch : public QtAndroidPrivate::ResumePauseListener
{
public:
    void handlePause() override { applicationActive.store(false); }
    void handleResume() override { applicationActive.store(true); }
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
#endif

// Whether the thread is the one whose loop Qt stops while suspended.
bool isStoppableGuiThread(const QThread *thread)
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && thread == app->thread() && app->inherits("QGuiApplication");
}

} // namespace

bool ConnectorPrivate::canRunNow() const
{
    if (!isStoppableGuiThread(thread()))
        return true;
#ifdef Q_OS_ANDROID
    if (backgroundRunning.load() == 1)
        return true;
#endif
    return applicationActive.load();
}

void ConnectorPrivate::adviseOnThread()
{
#ifdef Q_OS_ANDROID
    if (deliveryOnly || !isStoppableGuiThread(thread()))
        return;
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
