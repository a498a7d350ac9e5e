// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.app.BackgroundServiceStartNotAllowedException;
import android.app.ForegroundServiceStartNotAllowedException;
import android.content.ComponentName;
import android.content.Context;
import android.content.ContextWrapper;
import android.content.Intent;
import android.content.ReceiverCallNotAllowedException;
import android.content.ServiceConnection;
import android.content.SharedPreferences;
import android.content.pm.PackageManager;
import android.os.Build;
import android.os.Bundle;

import java.io.File;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * An application context that records the broadcasts sent through it and
 * the services started or bound, and refuses what a device of level
 * Build.VERSION.SDK_INT refuses.
 */
final class FakeContext extends Context {
    static final String PACKAGE = "org.example.app";

    static final class Sent {
        final Intent intent;
        final String receiverPermission;
        final Bundle options; // null when sent without options

        Sent(Intent intent, String receiverPermission, Bundle options) {
            this.intent = intent;
            this.receiverPermission = receiverPermission;
            this.options = options;
        }
    }

    final List<Sent> sent = new ArrayList<>();
    final FakePackageManager packageManager = new FakePackageManager();
    final Map<String, FakeSharedPreferences> preferences = new HashMap<>();
    Context applicationContext = this;
    RuntimeException failSend;
    /** Runs before each broadcast is sent, for checks of the moment. */
    java.util.function.Consumer<Intent> beforeSend;
    /** Thrown by bindService, as a platform refusal. */
    RuntimeException failBind;
    /** getNoBackupFilesDir(); a new temporary folder unless a test sets one. */
    File noBackupFilesDir;

    /** Class names of the application's services, as its manifest declares them. */
    final Set<String> services = new HashSet<>();

    {
        packageManager.services = services;
    }
    /**
     * Whether the application counts as in the foreground: an activity is
     * visible, or an application in the foreground is bound to one of its
     * services (a distributor to RAISE_TO_FOREGROUND).
     */
    boolean foreground;
    /** "start NAME", "bind NAME", "unbind NAME", "startForeground NAME", in order. */
    final List<String> serviceCalls = new ArrayList<>();
    /** What would end the application on a device. */
    final List<String> crashes = new ArrayList<>();
    private final Map<ServiceConnection, String> connections = new HashMap<>();

    /**
     * The Context that a BroadcastReceiver gets in onReceive: as this one,
     * but it may not bind services.
     */
    Context receiverContext() {
        return new ContextWrapper(this) {
            @Override
            public boolean bindService(Intent service, ServiceConnection conn, int flags) {
                throw new ReceiverCallNotAllowedException(
                        "BroadcastReceiver components are not allowed to bind to services");
            }
        };
    }

    /** getFilesDir(), where Qt keeps the client state files (in "settings"); null unless a test sets one. */
    File filesDir;

    @Override
    public File getFilesDir() {
        return filesDir;
    }

    /**
     * The tokens the application registered, in the folder a test does not
     * set: the tests' own.
     */
    static final String[] REGISTERED = { MessageReceiverTest.TOKEN, WakeUpTest.TOKEN, "other-token" };

    @Override
    public File getNoBackupFilesDir() {
        if (noBackupFilesDir == null) {
            noBackupFilesDir = Check.temporaryFolder();
            RegistrationRecord record = RegistrationRecord.read(
                    new File(noBackupFilesDir, MessageReceiver.STORE_FOLDER), null);
            for (String token : REGISTERED) {
                record.put(token, null);
            }
        }
        return noBackupFilesDir;
    }

    /** The service an explicit intent names in this application; null when it names none of ours. */
    private String service(Intent intent) {
        ComponentName component = intent.getComponent();
        if (component == null) {
            // From API 21 services must be started or bound by an explicit intent.
            throw new IllegalArgumentException("Service Intent must be explicit: " + intent);
        }
        if (!PACKAGE.equals(component.getPackageName()) || !services.contains(component.getClassName())) {
            return null;
        }
        return component.getClassName();
    }

    @Override
    public ComponentName startService(Intent intent) {
        String name = service(intent);
        if (name == null) {
            return null;
        }
        if (Build.VERSION.SDK_INT >= 26 && !foreground) {
            String message = "Not allowed to start service " + intent + ": app is in background";
            throw Build.VERSION.SDK_INT >= 31 ? new BackgroundServiceStartNotAllowedException(message)
                                              : new IllegalStateException(message);
        }
        serviceCalls.add("start " + name);
        return intent.getComponent();
    }

    @Override
    public ComponentName startForegroundService(Intent intent) {
        if (Build.VERSION.SDK_INT < 26) {
            throw new NoSuchMethodError("Context.startForegroundService is API 26");
        }
        String name = service(intent);
        if (name == null) {
            return null;
        }
        if (Build.VERSION.SDK_INT >= 31 && !foreground) {
            throw new ForegroundServiceStartNotAllowedException(
                    "startForegroundService() not allowed due to mAllowStartForeground false");
        }
        serviceCalls.add("startForeground " + name);
        // The application's services here are plain ones: none calls
        // startForeground(), let alone with a type (required from API 34).
        crashes.add(Build.VERSION.SDK_INT >= 31
                ? "ForegroundServiceDidNotStartInTimeException: " + name + " did not call startForeground() in time"
                : "ANR: Context.startForegroundService() did not then call Service.startForeground(): " + name);
        return intent.getComponent();
    }

    @Override
    public boolean bindService(Intent intent, ServiceConnection conn, int flags) {
        if (conn == null) {
            throw new IllegalArgumentException("connection is null");
        }
        if (failBind != null) {
            throw failBind;
        }
        String name = service(intent);
        // A failed bind is registered too: the caller is to unbind it.
        connections.put(conn, name);
        if (name == null) {
            return false;
        }
        serviceCalls.add("bind " + name + ((flags & BIND_AUTO_CREATE) != 0 ? " auto-create" : ""));
        return true;
    }

    @Override
    public void unbindService(ServiceConnection conn) {
        if (!connections.containsKey(conn)) {
            throw new IllegalArgumentException("Service not registered: " + conn);
        }
        String name = connections.remove(conn);
        if (name != null) {
            serviceCalls.add("unbind " + name);
        }
    }

    /** Bindings held now. */
    int bindings() {
        int n = 0;
        for (String name : connections.values()) {
            if (name != null) {
                n++;
            }
        }
        return n;
    }

    @Override
    public Context getApplicationContext() {
        return applicationContext;
    }

    @Override
    public String getPackageName() {
        return PACKAGE;
    }

    @Override
    public PackageManager getPackageManager() {
        return packageManager;
    }

    @Override
    public android.content.pm.ApplicationInfo getApplicationInfo() {
        android.content.pm.ApplicationInfo info = new android.content.pm.ApplicationInfo();
        info.packageName = PACKAGE;
        info.processName = PACKAGE; // no android:process on the application
        return info;
    }

    @Override
    public SharedPreferences getSharedPreferences(String name, int mode) {
        if (mode != MODE_PRIVATE) {
            throw new AssertionError("preferences opened with mode " + mode);
        }
        FakeSharedPreferences p = preferences.get(name);
        if (p == null) {
            p = new FakeSharedPreferences();
            preferences.put(name, p);
        }
        return p;
    }

    String saved() {
        return getSharedPreferences(DistributorChoice.PREFERENCES_NAME, MODE_PRIVATE)
                .getString(DistributorChoice.PREFERENCE_DISTRIBUTOR, null);
    }

    /** Activities started, oldest first. */
    final java.util.List<Intent> startedActivities = new java.util.ArrayList<>();
    /** Thrown by startActivity when set. */
    RuntimeException failStartActivity;

    @Override
    public void startActivity(Intent intent) {
        if (failStartActivity != null) {
            throw failStartActivity;
        }
        startedActivities.add(intent);
    }

    @Override
    public void sendBroadcast(Intent intent) {
        if (failSend != null) {
            throw failSend;
        }
        if (beforeSend != null) {
            beforeSend.accept(intent);
        }
        synchronized (sent) { // receivers on several threads
            sent.add(new Sent(intent, null, null));
        }
    }

    @Override
    public void sendBroadcast(Intent intent, String receiverPermission, Bundle options) {
        if (Build.VERSION.SDK_INT < 34) {
            throw new NoSuchMethodError("Context.sendBroadcast(Intent, String, Bundle) is API 34");
        }
        if (failSend != null) {
            throw failSend;
        }
        synchronized (sent) {
            sent.add(new Sent(intent, receiverPermission, options));
        }
    }
}
