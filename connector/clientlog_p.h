// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_CLIENTLOG_P_H
#define TIDEWIRE_CLIENTLOG_P_H

#include <QtCore/QLoggingCategory>

namespace Tidewire {
// "org.veltro.tidewire.client": debug off unless the logging rules enable
// it; info, warnings and above on.
Q_DECLARE_LOGGING_CATEGORY(ClientLog)
} // namespace Tidewire

#endif // TIDEWIRE_CLIENTLOG_P_H
