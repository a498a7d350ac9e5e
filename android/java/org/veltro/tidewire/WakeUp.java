// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.ComponentName;
import android.content.Context;
import android.content.Intent;
import android.content.ServiceConnection;
import android.content.pm.ActivityInfo;
import android.content.pm.PackageManager;
import android.os.Build;
import android.os.Bundle;
import android.os.Handler;
import android.os.IBinder;
import android.os.Looper;
import android.os.SystemClock;
import android.util.Log;

/**
 * Starts the application's own wake-up service when an event arrives while
 * the native library is not loaded, so that the application's Qt code runs,
 * creates its connectors and receives the stored events.
 *
 * The application names the service in a meta-data entry of our receiver
 * ({@link #META_DATA_SERVICE}); typically a QtService subclass, which loads
 * the native library and runs main(). Without the entry nothing is started
 * and the events wait in the store until the application starts.
 *
 * What the platform allows: startService works below API 26, and later only
 * while the application counts as in the foreground, for example while a
 * distributor in the foreground is bound to our RAISE_TO_FOREGROUND
 * service; otherwise it throws IllegalStateException (API 31 and later:
 * BackgroundServiceStartNotAllowedException). Binding is allowed from the
 * background at every level, but not from a receiver's own Context, so the
 * fallback binds through the application context and lets the binding go
 * after {@link #HOLD_MILLIS}, counted again from each delivery of stored
 * events. Foreground services are left alone: started without the service
 * calling startForeground() within a few seconds they make the system end
 * the application, and from API 31 they cannot be started from the
 * background at all. Every refusal is caught and logged.
 *
 * Called only when the native library is not loaded, so never while Qt runs
 * in the process. One wake at a time: while a binding is held, or for
 * {@link #RETRY_MILLIS} after a start, later events do not start it again.
 */
final class WakeUp {
    private static final String TAG = "Tidewire";

    /** Meta-data of our receiver: the class name of the application's wake-up service. */
    static final String META_DATA_SERVICE = "org.veltro.tidewire.wake_service";
    /** The action of the intent that starts or binds it. */
    static final String ACTION_WAKE = "org.veltro.tidewire.WAKE";
    /** A receiver has about 10 s; the binding lasts about as long after the last delivery. */
    static final long HOLD_MILLIS = 9000;
    static final long RETRY_MILLIS = 30000;

    private static final Object lock = new Object();
    // Guarded by lock.
    private static Context boundContext;
    private static ServiceConnection connection;
    private static Handler handler;
    private static long startedAt = -1;

    private static final Runnable RELEASE = new Runnable() {
        @Override
        public void run() {
            release();
        }
    };

    private WakeUp() {
    }

    /** Starts or binds the wake-up service, unless a wake is under way; never throws. */
    static void start(Context context) {
        synchronized (lock) {
            try {
                startLocked(context);
            } catch (RuntimeException | LinkageError e) {
                Log.w(TAG, "Could not wake the application: " + e);
            }
        }
    }

    /** Stored events were delivered: hold the binding a while longer. */
    static void delivered() {
        synchronized (lock) {
            if (connection != null) {
                handler.removeCallbacks(RELEASE);
                handler.postDelayed(RELEASE, HOLD_MILLIS);
            }
        }
    }

    /** Lets the binding go, if there is one. */
    static void release() {
        synchronized (lock) {
            if (connection == null) {
                return;
            }
            handler.removeCallbacks(RELEASE);
            try {
                boundContext.unbindService(connection);
            } catch (RuntimeException e) {
                Log.w(TAG, "Could not unbind the wake-up service: " + e);
            }
            connection = null;
            boundContext = null;
        }
    }

    /** Forgets a start, as a new process would; for tests. */
    static void reset() {
        release();
        synchronized (lock) {
            startedAt = -1;
        }
    }

    private static void startLocked(Context context) {
        if (context == null || connection != null
                || (startedAt >= 0 && SystemClock.uptimeMillis() - startedAt < RETRY_MILLIS)) {
            return;
        }
        Context application = context.getApplicationContext();
        if (application == null) {
            application = context;
        }
        String service = serviceName(application);
        if (service == null) {
            return;
        }
        Intent intent = new Intent(ACTION_WAKE).setClassName(application.getPackageName(), service);
        try {
            if (application.startService(intent) == null) {
                Log.w(TAG, "The wake-up service " + service + " does not exist");
                return;
            }
            startedAt = SystemClock.uptimeMillis();
            Log.i(TAG, "Started the wake-up service " + service);
            return;
        } catch (IllegalStateException e) {
            Log.i(TAG, "Starting the wake-up service is not allowed now (" + e.getClass().getName()
                    + "): binding it instead");
        } catch (SecurityException e) {
            Log.w(TAG, "Not allowed to start the wake-up service " + service + ": " + e);
            return;
        }
        bind(application, intent, service);
    }

    private static void bind(Context application, Intent intent, String service) {
        ServiceConnection c = new ServiceConnection() {
            @Override
            public void onServiceConnected(ComponentName name, IBinder binder) {
            }

            @Override
            public void onServiceDisconnected(ComponentName name) {
            }
        };
        boolean bound;
        try {
            bound = application.bindService(intent, c, Context.BIND_AUTO_CREATE);
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not bind the wake-up service " + service + ": " + e);
            return;
        }
        if (!bound) {
            Log.w(TAG, "Could not bind the wake-up service " + service + ": it does not exist or may not be bound");
            try {
                application.unbindService(c); // as the platform asks after a failed bind
            } catch (RuntimeException e) {
                // Nothing was bound.
            }
            return;
        }
        Log.i(TAG, "Bound the wake-up service " + service);
        connection = c;
        boundContext = application;
        if (handler == null) {
            handler = new Handler(Looper.getMainLooper());
        }
        handler.postDelayed(RELEASE, HOLD_MILLIS);
    }

    /** The service named in our receiver's meta-data, as a full class name; null when none is named. */
    static String serviceName(Context context) {
        ActivityInfo info;
        try {
            ComponentName receiver = new ComponentName(context, MessageReceiver.class);
            PackageManager pm = context.getPackageManager();
            info = Build.VERSION.SDK_INT >= Build.VERSION_CODES.TIRAMISU ? Api33.receiverInfo(pm, receiver)
                                                                          : Api21.receiverInfo(pm, receiver);
        } catch (PackageManager.NameNotFoundException e) {
            Log.w(TAG, "MessageReceiver is not in the manifest");
            return null;
        }
        Bundle metaData = info == null ? null : info.metaData;
        String name = metaData == null ? null : metaData.getString(META_DATA_SERVICE);
        if (name == null || name.isEmpty()) {
            Log.i(TAG, "No wake-up service named in the manifest: the events wait until the application starts");
            return null;
        }
        // As in the manifest: ".Name" and "Name" are in the application's package.
        if (name.startsWith(".")) {
            return context.getPackageName() + name;
        }
        return name.indexOf('.') < 0 ? context.getPackageName() + "." + name : name;
    }

    private static final class Api21 {
        @SuppressWarnings("deprecation")
        static ActivityInfo receiverInfo(PackageManager pm, ComponentName receiver)
                throws PackageManager.NameNotFoundException {
            return pm.getReceiverInfo(receiver, PackageManager.GET_META_DATA);
        }
    }

    private static final class Api33 {
        static ActivityInfo receiverInfo(PackageManager pm, ComponentName receiver)
                throws PackageManager.NameNotFoundException {
            return pm.getReceiverInfo(receiver, PackageManager.ComponentInfoFlags.of(PackageManager.GET_META_DATA));
        }
    }
}
