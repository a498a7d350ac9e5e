// SPDX-License-Identifier: LGPL-2.1-or-later
// Must not pass: Qt's QtService has no such method.
package org.veltro.tidewire;

import org.qtproject.qt.android.bindings.QtService;

final class UnknownQtCall extends QtService {
    void call() {
        onCreateQtDoesNotHave();
    }
}
