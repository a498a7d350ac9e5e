// SPDX-License-Identifier: LGPL-2.1-or-later
#include "clientlog_p.h"

namespace Tidewire {
Q_LOGGING_CATEGORY(ClientLog, "org.veltro.tidewire.client", QtInfoMsg)
} // namespace Tidewire
