// SPDX-License-Identifier: LGPL-2.1-or-later
// Must not pass: API 33's call runs on every level, and API 34's behind a
// check of a lower level.
package org.veltro.tidewire;

import android.content.pm.ApplicationInfo;
import android.content.pm.PackageManager;
import android.os.Build;

final class Unguarded {
    static ApplicationInfo info(PackageManager pm, String name) throws PackageManager.NameNotFoundException {
        if (Build.VERSION.SDK_INT >= Build.VERSION_CODES.S) {
            Api34.nothing();
        }
        return Api33.getApplicationInfo(pm, name);
    }

    private static final class Api33 {
        static ApplicationInfo getApplicationInfo(PackageManager pm, String name)
                throws PackageManager.NameNotFoundException {
            return pm.getApplicationInfo(name, PackageManager.ApplicationInfoFlags.of(0));
        }
    }

    private static final class Api34 {
        static void nothing() {
        }
    }
}
