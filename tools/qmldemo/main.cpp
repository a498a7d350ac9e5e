// SPDX-License-Identifier: LGPL-2.1-or-later
// tidewire-qml-demo: a Qt Quick window that receives Web Push messages on a
// desktop. The push channel is Main.qml's; this file only runs a JVM with
// the loopback distributor in this process, which on Android the system
// does.

#include "embeddedjvm.h"
#include "loopbackjar.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>

#include <cstdio>

namespace {

constexpr char LoopbackService[] = "org/veltro/tidewire/LoopbackPushService";

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tidewire-qml-demo"));

    EmbeddedJvm jvm;
    QString error;
    if (!jvm.create({loopbackJar()},
                    {QStringLiteral("-Xrs"), QStringLiteral("-XX:+UseSerialGC"),
                     QStringLiteral("-Xmx64m")},
                    &error)) {
        std::fprintf(stderr, "tidewire-qml-demo: %s\n", qPrintable(error));
        return 1;
    }

    int status = 1;
    {
        QQmlApplicationEngine engine;
        engine.load(QUrl(QStringLiteral("qrc:/tidewire-qml-demo/Main.qml")));
        if (!engine.rootObjects().isEmpty()) {
            std::fprintf(stderr, "tidewire-qml-demo: certificate %s\n",
                         qPrintable(jvm.callStaticString(LoopbackService, "certificatePath")));
            status = QGuiApplication::exec();
        }
        // The connector releases its Java object here, while the JVM runs.
    }
    jvm.callStaticVoid(LoopbackService, "stop");
    jvm.destroy();
    return status;
}
