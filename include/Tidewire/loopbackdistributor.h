// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_LOOPBACKDISTRIBUTOR_H
#define TIDEWIRE_LOOPBACKDISTRIBUTOR_H

#include "tidewire_export.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace Tidewire {

class LoopbackDistributorPrivate;

// The desktop stand-in for a distributor app, for a desktop program of one's
// own: start() creates a Java VM in this process with the loopback
// distributor's jar on its class path, hands it to the library, and starts
// the loopback push service on 127.0.0.1. Connectors made afterwards work as
// on Android. The program links nothing of Java: libjvm is loaded at run
// time.
//
//     QCoreApplication app(argc, argv);
//     Tidewire::LoopbackDistributor loopback;
//     if (!loopback.start())
//         qFatal("%s", qPrintable(loopback.errorString()));
//     Tidewire::Connector push(QStringLiteral("chat")); // after it, so deleted first
//
// A process has one Java VM in its life: after stop(), start() fails. On
// Android the system provides the VM and the distributor; there start()
// only says so.
class TIDEWIRE_EXPORT LoopbackDistributor
{
public:
    LoopbackDistributor();
    // Calls stop().
    ~LoopbackDistributor();
    LoopbackDistributor(const LoopbackDistributor &) = delete;
    LoopbackDistributor &operator=(const LoopbackDistributor &) = delete;

    // The loopback jar. By default: the environment variable
    // TIDEWIRE_LOOPBACK_JAR, else the jar installed with this library (or
    // built beside it, in a build tree).
    QString jarPath() const;
    void setJarPath(const QString &jarPath);

    // Options for the Java VM (-Dtidewire.loopback.port=8443,
    // -Xcheck:jni); -Xrs is always added, so that SIGINT and SIGTERM stay
    // the program's.
    QStringList jvmOptions() const;
    void setJvmOptions(const QStringList &options);

    // False, with errorString() saying why and what to do, if no Java VM
    // or jar is found, the VM does not start, or the push service cannot
    // listen. Call it on the thread that will call stop(), before the
    // first Connector is made.
    bool start();
    bool isRunning() const;
    QString errorString() const;

    // What an application server needs to reach the service: the port on
    // 127.0.0.1, and the PEM file of its certificate, made for this run
    // (trust it, e.g. NODE_EXTRA_CA_CERTS for Node.js). 0 and empty while
    // it does not run.
    int port() const;
    QString certificatePath() const;

    // Stops the push service (letting answers under way go out, deleting a
    // temporary certificate) and ends the Java VM. Delete every Connector
    // and DistributorChooser first: while one lives, the VM is left to end
    // with the process, with a warning.
    void stop();

private:
    std::unique_ptr<LoopbackDistributorPrivate> d;
};

} // namespace Tidewire

#endif // TIDEWIRE_LOOPBACKDISTRIBUTOR_H
