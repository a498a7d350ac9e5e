// SPDX-License-Identifier: LGPL-2.1-or-later
#include <Tidewire/Connector>
#include <Tidewire/ContentEncryption>
#include <Tidewire/DistributorChooser>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

// Exits with 0 only if key generation, a connector and a distributor chooser all give the expected
// results without a JVM.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir config;
    // Set before the Tidewire objects are created, so whatever reads the variable from them sees
    // the temporary folder.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));

    const Tidewire::ContentEncryption keys = Tidewire::ContentEncryption::generateKeys();
    // Outside a JVM there is no distributor.
    Tidewire::Connector connector(QStringLiteral("consumer"));
    const Tidewire::DistributorChooser chooser;
    // The 65 octets fit an uncompressed P-256 point: 1 prefix octet plus two 32-octet coordinates.
    const bool ok = keys.hasKeys() && connector.state() == Tidewire::Connector::NoDistributor
        && connector.contentEncryptionPublicKey().size() == 65 && chooser.distributors().isEmpty()
        && chooser.savedDistributor().isEmpty();
    return ok ? 0 : 1;
}
