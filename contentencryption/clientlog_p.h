// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_CLIENTLOG_P_H
#define TIDEWIRE_CLIENTLOG_P_H

#include <QtCore/QLoggingCategory>
#include <QtCore/QString>

namespace Tidewire {
// "org.veltro.tidewire.client": debug off unless the logging rules enable
// it; info, warnings and above on.
Q_DECLARE_LOGGING_CATEGORY(ClientLog)

// The token is the credential that the distributor checks, and whoever
// knows an endpoint can post to it: log lines show a short prefix of
// either, enough to tell registrations apart.
QString shortToken(const QString &token);
QString shortEndpoint(const QString &endpoint);
// A name that came from elsewhere (a distributor's package name, from the
// state file or the distributor link), for a log line: quoted, control
// characters escaped, and cut short, so that it can neither break the line
// nor flood the log.
QByteArray quotedName(const QString &name);
} // namespace Tidewire

#endif // TIDEWIRE_CLIENTLOG_P_H
