// SPDX-License-Identifier: LGPL-2.1-or-later
// The client state file. The input is written as the state file of a new
// service name in a configuration folder of this run. A connector is
// constructed over it (no JVM in this process, so it finds no distributor),
// and its content keys are asked for: a connector without a usable key set
// makes one and writes the file back. A second connector then reads the
// same file. Neither may crash; the second must come back with the keys the
// first handed out, since an application server already encrypts for them;
// and when the file held a valid key set, those are the keys.
//
// The library may warn about a damaged file in any words: warnings are
// silenced, and nothing here depends on their texts.

#include "fuzzfailure.h"
#include "webpushencryptor.h"

#include <Tidewire/Connector>
#include <Tidewire/ContentEncryption>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

std::unique_ptr<QTemporaryDir> configFolder;

// The key set in the file, if it is one that the library could have written:
// three byte arrays of usable sizes, the public key that of the private key.
bool validKeySet(const QString &path, QByteArray *publicKey, QByteArray *authSecret)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Client"));
    const QVariant values[] = {
        settings.value(QStringLiteral("ContentEncryptionPublicKey")),
        settings.value(QStringLiteral("ContentEncryptionPrivateKey")),
        settings.value(QStringLiteral("contentEncryptionAuthSecret")),
    };
    for (const QVariant &value : values) {
        if (value.typeId() != QMetaType::QByteArray)
            return false;
    }
    const Tidewire::ContentEncryption keys(values[0].toByteArray(), values[1].toByteArray(),
                                           values[2].toByteArray());
    if (!keys.hasKeys() || WebPushTest::p256PublicKey(keys.privateKey()) != keys.publicKey())
        return false;
    *publicKey = keys.publicKey();
    *authSecret = keys.authSecret();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    qInstallMessageHandler(silence);
    // As an application has one. It lives until the process ends, never
    // destroyed: the fuzzer ends with exit(), after which the arguments it
    // would refer to are gone.
    static int argc = 1;
    static char *arguments[] = {(*argv)[0], nullptr};
    new QCoreApplication(argc, arguments);
    configFolder = std::make_unique<QTemporaryDir>();
    if (!configFolder->isValid())
        fuzzFailure("no temporary configuration folder");
    // Where QStandardPaths puts the configuration, and so the state files.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configFolder->path()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString service = QStringLiteral("fuzz");
    const QString path = configFolder->path() + QStringLiteral("/tidewire-") + service;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            fuzzFailure("cannot write the state file");
        // QSettings keeps the files it has read in a cache, and reads one
        // again only when its size or time stamp changed: every input gets
        // a time stamp of its own.
        static qint64 serial = 0;
        if (!file.setFileTime(QDateTime::fromSecsSinceEpoch(946684800 + ++serial),
                              QFileDevice::FileModificationTime))
            fuzzFailure("cannot set the state file's time");
    }
    QByteArray storedPublicKey;
    QByteArray storedAuthSecret;
    const bool stored = validKeySet(path, &storedPublicKey, &storedAuthSecret);

    QByteArray publicKey;
    QByteArray authSecret;
    {
        const Tidewire::Connector first(service);
        publicKey = first.contentEncryptionPublicKey();
        authSecret = first.contentEncryptionAuthSecret();
    }
    if (publicKey.size() != 65 || authSecret.size() != 16)
        fuzzFailure("no usable key set");
    if (stored && (publicKey != storedPublicKey || authSecret != storedAuthSecret))
        fuzzFailure("the stored keys were dropped");
    {
        const Tidewire::Connector second(service);
        if (second.contentEncryptionPublicKey() != publicKey
            || second.contentEncryptionAuthSecret() != authSecret)
            fuzzFailure("the keys handed out did not survive a restart");
    }
    return 0;
}
