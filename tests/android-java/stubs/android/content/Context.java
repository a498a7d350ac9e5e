// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

import android.content.pm.PackageManager;
import android.os.Bundle;

/** Compile-only stand-in for android.content.Context (the members used). */
public abstract class Context {
    public static final int MODE_PRIVATE = 0x0000;

    public abstract Context getApplicationContext();

    public abstract String getPackageName();

    public abstract PackageManager getPackageManager();

    public abstract SharedPreferences getSharedPreferences(String name, int mode);

    public abstract void sendBroadcast(Intent intent);

    /** Added in API 34. */
    public void sendBroadcast(Intent intent, String receiverPermission, Bundle options) {
        throw new RuntimeException("Not implemented. Must override in a subclass.");
    }
}
