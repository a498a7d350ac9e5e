// SPDX-License-Identifier: LGPL-2.1-or-later
// The client state file: one INI file per service name that carries a
// connector's registration and content keys across restarts.

#include "clientlog_p.h"
#include "connector_p.h"
#include "contentencryption_p.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Tidewire {

namespace {

const QString ClientGroup = QStringLiteral("Client");
const QString TokenKey = QStringLiteral("Token");
const QString EndpointKey = QStringLiteral("Endpoint");
const QString DescriptionKey = QStringLiteral("Description");
const QString VapidRequiredKey = QStringLiteral("VapidRequired");
const QString VapidPublicKeyKey = QStringLiteral("VapidPublicKey");
// The package name of the distributor that holds the registration; files
// written before it was recorded have none.
const QString DistributorKey = QStringLiteral("Distributor");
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

// A path in a log line: quoted, with control characters escaped, so that a
// name cannot break the line in two or pass for another.
QByteArray quoted(const QString &path)
{
    QString text;
    QDebug(&text).nospace() << QDir::toNativeSeparators(path);
    return text.toUtf8();
}

enum class FileCheck { Missing, Own, Refused };

// The configuration folder itself may be reached through links (a home
// folder often is); below it the path is the service name's, and a link
// in any of its folders would lead the keys elsewhere: the file is then
// refused with a warning. A folder that is not there yet is made by us.
bool reachedThroughLink(const QString &path)
{
#ifdef Q_OS_UNIX
    const QString base = QStandardPaths::writableLocation(QStandardPaths::ConfigLocation);
    if (!path.startsWith(base + QLatin1Char('/')))
        return false;
    qsizetype step = path.indexOf(QLatin1Char('/'), base.size() + 1);
    for (; step >= 0; step = path.indexOf(QLatin1Char('/'), step + 1)) {
        struct stat status = {};
        if (::lstat(QFile::encodeName(path.left(step)).constData(), &status) != 0)
            return false; // not there yet: made as a folder of ours
        if (S_ISLNK(status.st_mode)) {
            qCWarning(ClientLog,
                      "The client state file %s is reached through a symbolic link: not writing the "
                      "keys to it",
                      quoted(path).constData());
            return true;
        }
    }
#else
    Q_UNUSED(path);
#endif
    return false;
}

// Whether the key material may go to path: a regular file of this user,
// mode 0600, or nothing there yet. A symbolic link (also a dangling one,
// which QSaveFile would follow and create its target with the umask's
// mode), a folder, a device or another user's file is refused with a
// warning. An own file open to others is narrowed to its owner.
FileCheck checkPrivateFile(const QString &path)
{
    if (reachedThroughLink(path))
        return FileCheck::Refused;
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ELOOP)
            return FileCheck::Missing; // or out of reach: writing it fails and says so
        qCWarning(ClientLog, "The client state file %s is a symbolic link: not writing the keys to it",
                  quoted(path).constData());
        return FileCheck::Refused;
    }
    struct stat status = {};
    const char *why = nullptr;
    if (::fstat(fd, &status) != 0)
        why = "cannot be looked at";
    else if (!S_ISREG(status.st_mode))
        why = "is not a regular file";
    else if (status.st_uid != ::geteuid())
        why = "belongs to another user";
    else if ((status.st_mode & 07077) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        why = "cannot be made readable by its owner only";
    ::close(fd);
    if (why) {
        qCWarning(ClientLog, "The client state file %s %s: not writing the keys to it",
                  quoted(path).constData(), why);
        return FileCheck::Refused;
    }
    return FileCheck::Own;
#else
    return QFileInfo::exists(path) ? FileCheck::Own : FileCheck::Missing;
#endif
}

// The file holds a private key: create it readable by its owner only before
// QSettings writes to it. QSettings replaces the file through QSaveFile,
// which keeps the permissions of the file it replaces. False when the path
// holds something the keys must not be written to.
bool preparePrivateFile(const QString &path)
{
    switch (checkPrivateFile(path)) {
    case FileCheck::Own:
        return true;
    case FileCheck::Refused:
        return false;
    case FileCheck::Missing:
        break;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // O_EXCL: a link planted meanwhile is not followed.
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, OwnerOnly))
        file.close();
    return checkPrivateFile(path) != FileCheck::Refused;
}

} // namespace

// A service name is a file name, or a relative path of file names, below
// the configuration folder: no "." or ".." step, no empty step (which an
// absolute path or a doubled or trailing separator would make), no
// backslash (a separator elsewhere), no control character (NUL, line
// breaks), and every step short enough for a file name. It must be valid
// UTF-16: a lone surrogate becomes U+FFFD in the file name, and two names
// that differ only there would share one file and its keys.
bool ConnectorPrivate::isUsableServiceName(const QString &name)
{
    if (name.isEmpty() || name.contains(QChar(u'\\')))
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c.category() == QChar::Other_Control)
            return false;
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate())
            ++i; // a pair
        else if (c.isSurrogate())
            return false;
    }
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
    // A connector without a name (empty or refused) has no state file: it
    // would share one with every other such connector.
    if (serviceName.isEmpty())
        return QString();
    return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + QLatin1Char('/')
        + FilePrefix + serviceName;
}

bool ConnectorPrivate::removeClientState() const
{
    const QString path = clientStatePath();
    if (path.isEmpty() || reachedThroughLink(path))
        return false;
    return QFile::remove(path);
}

void ConnectorPrivate::readClientState()
{
    const QString path = clientStatePath();
    if (path.isEmpty() || checkPrivateFile(path) == FileCheck::Refused)
        return; // keys from a file that someone else controls are not ours
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(ClientGroup);
    token = settings.value(TokenKey).toString();
    endpoint = settings.value(EndpointKey).toString();
    description = settings.value(DescriptionKey).toString();
    vapidRequired = settings.value(VapidRequiredKey, false).toBool();
    vapidPublicKey = settings.value(VapidPublicKeyKey).toString();
    tokenDistributor = settings.value(DistributorKey).toString();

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
        qCWarning(ClientLog, "The client state file %s %s", quoted(path).constData(), what);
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
    if (path.isEmpty())
        return; // the registration lives in memory only
    if (!preparePrivateFile(path))
        return;

    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(ClientGroup);
    settings.setValue(TokenKey, token);
    settings.setValue(EndpointKey, endpoint);
    settings.setValue(DescriptionKey, description);
    settings.setValue(VapidRequiredKey, vapidRequired);
    settings.setValue(VapidPublicKeyKey, vapidPublicKey);
    settings.setValue(DistributorKey, tokenDistributor);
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
        qCWarning(ClientLog, "Failed to write the client state file %s", quoted(path).constData());
}

} // namespace Tidewire
