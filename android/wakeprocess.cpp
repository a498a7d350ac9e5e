// SPDX-License-Identifier: LGPL-2.1-or-later
// The start of an application's wake process (see wakeprocess.h).

#include <Tidewire/wakeprocess.h>

#include "jni_p.h"
#include "platformbridge_p.h"

#include <QtCore/QTimer>

#include <atomic>
#include <cstring>

#ifdef Q_OS_ANDROID
#include <QtCore/private/qandroidextras_p.h>
#endif

namespace Tidewire {

namespace {

constexpr char WakeArgument[] = "-tidewire-wake";
std::atomic<bool> wakeProcess{false};

#ifndef Q_OS_ANDROID
// A desktop stand-in for QAndroidService: on its first event-loop turn it
// releases the Android main thread that Qt's service start holds, as
// QAndroidService does, here through the stand-in of Qt's Java side that a
// test provides (nothing happens without one).
class HostService : public QCoreApplication
{
public:
    HostService(int &argc, char **argv)
        : QCoreApplication(argc, argv)
    {
        QTimer::singleShot(0, this, [] {
            JniObject::callStaticMethod<void>("org/qtproject/qt/android/QtNative",
                                              "serviceSetupDone", "()V");
        });
    }
};
#endif

} // namespace

bool WakeProcess::isRequested(int argc, char *argv[])
{
    for (int i = 1; i < argc && argv; ++i) {
        if (argv[i] && std::strcmp(argv[i], WakeArgument) == 0)
            return true;
    }
    return false;
}

std::unique_ptr<QCoreApplication> WakeProcess::createApplication(int &argc, char *argv[])
{
    PlatformBridge::setWakeProcess();
#ifdef Q_OS_ANDROID
    return std::make_unique<QAndroidService>(argc, argv);
#else
    return std::make_unique<HostService>(argc, argv);
#endif
}

bool WakeProcess::isActive()
{
    return PlatformBridge::isWakeProcess();
}

bool PlatformBridge::isWakeProcess()
{
    return wakeProcess.load();
}

void PlatformBridge::setWakeProcess()
{
    wakeProcess.store(true);
}

} // namespace Tidewire
