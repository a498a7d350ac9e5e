// SPDX-License-Identifier: LGPL-2.1-or-later
// A Qt Quick application whose push channel is all QML (Main.qml). Its C++
// only starts the loopback distributor on a desktop; on Android the
// distributor app plays that part.

#ifndef Q_OS_ANDROID
#include <Tidewire/LoopbackDistributor>
#endif

#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
#ifndef Q_OS_ANDROID
    // Before the engine, so that the engine and its connectors go first.
    Tidewire::LoopbackDistributor loopback;
    if (!loopback.start()) {
        qCritical("%s", qPrintable(loopback.errorString()));
        return 1;
    }
    // The application server trusts this certificate (NODE_EXTRA_CA_CERTS
    // for Node.js).
    qInfo("certificate: %s", qPrintable(loopback.certificatePath()));
#endif
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/PushExample/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
