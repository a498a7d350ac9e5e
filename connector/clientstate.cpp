// SPDX-License-Identifier: LGPL-2.1-or-later
// The client state file: one INI file per service name that carries a
// connector's registration and content keys across restarts.

#include "clientlog_p.h"
#include "connector_p.h"
#include "contentencryption_p.h"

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

const QString FilePrefix = QStringLiteral("tidewire-");
// The longest file name that common file systems hold, in octets. The
// state file itself is written through a temporary file beside it, whose
// name is longer by a suffix of seven characters (QSaveFile's ".XXXXXX").
constexpr qsizetype MaxFileNameSize = 255;
constexpr qsizetype TemporarySuffixSize = 7;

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

// A service name is a file name, or a relative path of file names, below
// the configuration folder: no "." or ".." step, no empty step (which an
// absolute path or a doubled or trailing separator would make), no
// backslash (a separator elsewhere), no NUL, and every step short enough
// for a file name.
bool ConnectorPrivate::isUsableServiceName(const QString &name)
{
    if (name.isEmpty() || name.contains(QChar(u'\0')) || name.contains(QChar(u'\\')))
        return false;
    const QStringList steps = name.split(QChar(u'/'));
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const QString &step = steps.at(i);
        if (step.isEmpty() || step == QLatin1String(".") || step == QLatin1String(".."))
            return false;
        const qsizetype size = step.toUtf8().size() + (i == 0 ? FilePrefix.size() : 0)
            + (i == steps.size() - 1 ? TemporarySuffixSize : 0);
        if (size > MaxFileNameSize)
            return false;
    }
    return true;
}

QString ConnectorPrivate::clientStatePath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + QLatin1Char('/')
        + FilePrefix + serviceName;
}

void ConnectorPrivate::readClientState()
{
    const QString path = clientStatePath();
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(ClientGroup);
    token = settings.value(TokenKey).toString();
    endpoint = settings.value(EndpointKey).toString();
    description = settings.value(DescriptionKey).toString();
    vapidRequired = settings.value(VapidRequiredKey, false).toBool();
    vapidPublicKey = settings.value(VapidPublicKeyKey).toString();

    const QByteArray publicKey = settings.value(PublicKeyKey).toByteArray();
    const QByteArray privateKey = settings.value(PrivateKeyKey).toByteArray();
    const QByteArray authSecret = settings.value(AuthSecretKey).toByteArray();
    const bool anyKey = !publicKey.isEmpty() || !privateKey.isEmpty() || !authSecret.isEmpty();
    ContentEncryption stored(publicKey, privateKey, authSecret);
    const bool keyPair = ContentEncryptionPrivate::isKeyPair(stored);
    if (keyPair)
        contentKeys = std::move(stored);

    // A file that is there but gives nothing to go on (emptied, cut short,
    // overwritten) or whose keys do not form a pair would otherwise be
    // replaced by a new registration without a word. The keys are then
    // made anew when they are asked for, and written over the old ones.
    const auto say = [&path](const char *what) {
        qCWarning(ClientLog, "The client state file %s %s",
                  qUtf8Printable(QDir::toNativeSeparators(path)), what);
    };
    if (anyKey && !keyPair)
        say("holds content keys that do not form a key pair: ignoring them");
    else if (token.isEmpty() && !keyPair && QFileInfo::exists(path))
        say("holds no usable registration");
}

void ConnectorPrivate::writeClientState()
{
    if (deliveryOnly)
        return; // the main process owns the file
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
