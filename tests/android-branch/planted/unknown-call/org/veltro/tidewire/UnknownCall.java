// SPDX-License-Identifier: LGPL-2.1-or-later
// Must not pass: Android's Intent has no such method.
package org.veltro.tidewire;

import android.content.Intent;

final class UnknownCall {
    static void call(Intent intent) {
        intent.setPackageAndroidDoesNotHave("org.example");
    }
}
