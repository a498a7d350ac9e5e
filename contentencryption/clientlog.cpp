// SPDX-License-Identifier: LGPL-2.1-or-later
#include "clientlog_p.h"

#include <QtCore/QDebug>

namespace Tidewire {
Q_LOGGING_CATEGORY(ClientLog, "org.veltro.tidewire.client", QtInfoMsg)
namespace {
// Enough characters to tell registrations apart in a log; a token made of
// a random UUID keeps about 28 of its 122 random bits here.
constexpr qsizetype ShownCharacters = 8;

QString prefix(const QString &text, qsizetype size)
{
    return text.size() <= size ? text : text.left(size) + QStringLiteral("...");
}
} // namespace

QByteArray quotedName(const QString &name)
{
    // Android's package names are far shorter; a longer name is no
    // package's.
    constexpr qsizetype ShownName = 120;
    QString text;
    QDebug(&text).nospace() << (name.size() <= ShownName ? name : name.left(ShownName));
    if (name.size() > ShownName)
        text += QStringLiteral("... (%1 characters)").arg(name.size());
    return text.toUtf8();
}

QString shortToken(const QString &token)
{
    return prefix(token, ShownCharacters);
}

QString shortEndpoint(const QString &endpoint)
{
    // The scheme and the host are no secret; the path and query are.
    const qsizetype scheme = endpoint.indexOf(QLatin1String("://"));
    const qsizetype path = scheme < 0 ? -1 : endpoint.indexOf(QLatin1Char('/'), scheme + 3);
    return prefix(endpoint, (path < 0 ? 0 : path) + ShownCharacters);
}

} // namespace Tidewire
