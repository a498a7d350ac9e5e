// SPDX-License-Identifier: LGPL-2.1-or-later
// A QML application of the installed library: `import Tidewire` is found
// because the application links Tidewire::Qml, with no import path set.
#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));

    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import Tidewire\n"
                      "Connector { serviceName: \"consumer\" }\n",
                      QUrl(QStringLiteral("file:///consumer.qml")));
    const std::unique_ptr<QObject> connector(component.create());
    if (!connector) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    // Outside a JVM there is no distributor; the keys are there all the same,
    // as unpadded base64url.
    const QVariant noDistributor = connector->metaObject()->enumerator(
        connector->metaObject()->indexOfEnumerator("State")).keyToValue("NoDistributor");
    const bool ok = connector->property("state").toInt() == noDistributor.toInt()
        && connector->property("contentEncryptionPublicKey").toString().size() == 87;
    return ok ? 0 : 1;
}
