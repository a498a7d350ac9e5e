// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_WAKEPROCESS_H
#define TIDEWIRE_WAKEPROCESS_H

#include "tidewire_export.h"

#include <QtCore/QCoreApplication>

#include <memory>

namespace Tidewire {

// The start of main() in the application's wake process: the process in
// which Android runs org.veltro.tidewire.WakeService, with the argument
// "-tidewire-wake", to deliver pushes that arrived while no connector of
// the main process could take them.
//
//     if (Tidewire::WakeProcess::isRequested(argc, argv)) {
//         const auto app = Tidewire::WakeProcess::createApplication(argc, argv);
//         Tidewire::Connector push(QStringLiteral("chat"));
//         QObject::connect(&push, &Tidewire::Connector::messageReceived, notify);
//         return app->exec();
//     }
//
// Qt holds Android's main thread in the service's onCreate() until a
// QAndroidService has reached its event loop, so the application object
// must be that one, and main() must come to exec() without waiting.
// Connectors made in this process deliver stored messages only: they send
// no request to the distributor and write no state file.
class TIDEWIRE_EXPORT WakeProcess
{
public:
    WakeProcess() = delete;

    // Whether argv holds the wake argument.
    static bool isRequested(int argc, char *argv[]);
    // The application object of a wake process (a QAndroidService on
    // Android, a QCoreApplication elsewhere); from then on this process is
    // a wake process. argc and argv must outlive it.
    static std::unique_ptr<QCoreApplication> createApplication(int &argc, char *argv[]);
    // Whether this process is a wake process.
    static bool isActive();
};

} // namespace Tidewire

#endif // TIDEWIRE_WAKEPROCESS_H
