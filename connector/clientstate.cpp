// SPDX-License-Identifier: LGPL-2.1-or-later
// The client state file: one INI file per service name that carries a
// connector's registration and content keys across restarts.

#include "clientlog_p.h"
#include "connector_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>

namespace Tidewire {

namespace {

const QString ClientGroup = QStringLiteral("Client");
const QString TokenKey = QStringLiteral("Token");
const QString EndpointKey = QStringLiteral("Endpoint");
const QString DescriptionKey = QStringLiteral("Description");
const QString VapidRequiredKey = QStringLiteral("VapidRequired");
const QString VapidPublicKeyKey = QStringLiteral("VapidPublicKey");
const QString PublicKeyKey = QStringLiteral("ContentEncryptionPublicKey");
const QString PrivateKeyKey = QStringLiteral("ContentEncryptionPrivateKey");
const QString AuthSecretKey = QStringLiteral("contentEncryptionAuthSecret");

constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

// The file holds a private key: create it readable by its owner only before
// QSettings writes to it. QSettings replaces the file through QSaveFile,
// which keeps the permissions of the file it replaces.
void restrictToOwner(const QString &path)
{
    QFile file(path);
    if (file.exists()) {
        if ((file.permissions() & ~(OwnerOnly | QFile::ReadUser | QFile::WriteUser)) != 0)
            file.setPermissions(OwnerOnly);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, OwnerOnly))
        file.close();
}

} // namespace

QString ConnectorPrivate::clientStatePath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation)
        + QStringLiteral("/tidewire-") + serviceName;
}

void ConnectorPrivate::readClientState()
{
    QSettings settings(clientStatePath(), QSettings::IniFormat);
    settings.beginGroup(ClientGroup);
    token = settings.value(TokenKey).toString();
    endpoint = settings.value(EndpointKey).toString();
    description = settings.value(DescriptionKey).toString();
    vapidRequired = settings.value(VapidRequiredKey, false).toBool();
    vapidPublicKey = settings.value(VapidPublicKeyKey).toString();

    const QByteArray publicKey = settings.value(PublicKeyKey).toByteArray();
    const QByteArray privateKey = settings.value(PrivateKeyKey).toByteArray();
    const QByteArray authSecret = settings.value(AuthSecretKey).toByteArray();
    if (!publicKey.isEmpty() && !privateKey.isEmpty() && !authSecret.isEmpty())
        contentKeys = ContentEncryption(publicKey, privateKey, authSecret);
}

void ConnectorPrivate::writeClientState()
{
    const QString path = clientStatePath();
    restrictToOwner(path);

    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(ClientGroup);
    settings.setValue(TokenKey, token);
    settings.setValue(EndpointKey, endpoint);
    settings.setValue(DescriptionKey, description);
    settings.setValue(VapidRequiredKey, vapidRequired);
    settings.setValue(VapidPublicKeyKey, vapidPublicKey);
    if (contentKeys.hasKeys()) {
        settings.setValue(PublicKeyKey, contentKeys.publicKey());
        settings.setValue(PrivateKeyKey, contentKeys.privateKey());
        settings.setValue(AuthSecretKey, contentKeys.authSecret());
    }
    settings.endGroup();
    // The registration stays in memory either way; say that it will not
    // survive a restart. (A FormatError only tells that the old contents did
    // not parse; the file is written all the same.)
    settings.sync();
    if (settings.status() == QSettings::AccessError)
        qCWarning(ClientLog, "Failed to write the client state file %s",
                  qUtf8Printable(QDir::toNativeSeparators(path)));
}

} // namespace Tidewire
