// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

import android.content.pm.PackageManager;
import android.os.Build;
import android.os.Bundle;

import java.io.File;

/** Compile-only stand-in for android.content.Context (the members used). */
public abstract class Context {
    public static final int MODE_PRIVATE = 0x0000;
    public static final int BIND_AUTO_CREATE = 0x0001;

    public abstract Context getApplicationContext();

    public abstract String getPackageName();

    public abstract PackageManager getPackageManager();

    public abstract android.content.pm.ApplicationInfo getApplicationInfo();

    public abstract SharedPreferences getSharedPreferences(String name, int mode);

    /** Added in API 21. */
    public abstract File getNoBackupFilesDir();

    public File getFilesDir() {
        return null;
    }

    public abstract void sendBroadcast(Intent intent);

    public abstract void startActivity(Intent intent);

    /** Added in API 34. */
    public void sendBroadcast(Intent intent, String receiverPermission, Bundle options) {
        throw new RuntimeException("Not implemented. Must override in a subclass.");
    }

    public abstract ComponentName startService(Intent service);

    /** Added in API 26. */
    public ComponentName startForegroundService(Intent service) {
        if (Build.VERSION.SDK_INT < 26) {
            throw new NoSuchMethodError("Context.startForegroundService is API 26");
        }
        throw new RuntimeException("Not implemented. Must override in a subclass.");
    }

    public abstract boolean bindService(Intent service, ServiceConnection conn, int flags);

    public abstract void unbindService(ServiceConnection conn);
}
