// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

import android.content.pm.PackageManager;
import android.os.Bundle;

import java.io.File;

/** Compile-only stand-in for android.content.ContextWrapper: every call goes to the base context. */
public class ContextWrapper extends Context {
    private Context base;

    public ContextWrapper(Context base) {
        this.base = base;
    }

    protected void attachBaseContext(Context base) {
        this.base = base;
    }

    public Context getBaseContext() {
        return base;
    }

    @Override
    public Context getApplicationContext() {
        return base.getApplicationContext();
    }

    @Override
    public String getPackageName() {
        return base.getPackageName();
    }

    @Override
    public PackageManager getPackageManager() {
        return base.getPackageManager();
    }

    @Override
    public android.content.pm.ApplicationInfo getApplicationInfo() {
        return base.getApplicationInfo();
    }

    @Override
    public SharedPreferences getSharedPreferences(String name, int mode) {
        return base.getSharedPreferences(name, mode);
    }

    @Override
    public File getNoBackupFilesDir() {
        return base.getNoBackupFilesDir();
    }

    @Override
    public void startActivity(Intent intent) {
        base.startActivity(intent);
    }

    public File getFilesDir() {
        return base.getFilesDir();
    }

    @Override
    public void sendBroadcast(Intent intent) {
        base.sendBroadcast(intent);
    }

    @Override
    public void sendBroadcast(Intent intent, String receiverPermission, Bundle options) {
        base.sendBroadcast(intent, receiverPermission, options);
    }

    @Override
    public ComponentName startService(Intent service) {
        return base.startService(service);
    }

    @Override
    public ComponentName startForegroundService(Intent service) {
        return base.startForegroundService(service);
    }

    @Override
    public boolean bindService(Intent service, ServiceConnection conn, int flags) {
        return base.bindService(service, conn, flags);
    }

    @Override
    public void unbindService(ServiceConnection conn) {
        base.unbindService(conn);
    }
}
