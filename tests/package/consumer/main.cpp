// SPDX-License-Identifier: LGPL-2.1-or-later
#include <Tidewire/Connector>
#include <Tidewire/ContentEncryption>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));

    const Tidewire::ContentEncryption keys = Tidewire::ContentEncryption::generateKeys();
    // Outside a JVM there is no distributor.
    Tidewire::Connector connector(QStringLiteral("consumer"));
    const bool ok = keys.hasKeys() && connector.state() == Tidewire::Connector::NoDistributor
        && connector.contentEncryptionPublicKey().size() == 65;
    return ok ? 0 : 1;
}
