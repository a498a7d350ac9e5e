// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.BroadcastReceiver;
import android.content.ComponentName;
import android.content.Context;
import android.content.Intent;
import android.content.ServiceConnection;
import android.content.pm.ApplicationInfo;
import android.content.pm.PackageManager;
import android.content.pm.ServiceInfo;
import android.net.Uri;
import android.os.Handler;
import android.os.IBinder;
import android.os.Looper;
import android.os.SystemClock;
import android.util.Log;

import java.util.ArrayList;
import java.util.List;

/**
 * Has the application's wake process deliver a stored message that no
 * connector of this process can take now: the broadcast is held with
 * goAsync(), {@link WakeService} (in a process of its own) is bound through
 * the application context, and both last until the message has left the
 * store or the broadcast's deadline comes; then the service is unbound and
 * the broadcast finished.
 *
 * What the platform does with it: while the broadcast is held, this process
 * runs as a receiver (oom_adj 0), and a service of another process that it
 * binds with BIND_AUTO_CREATE runs at the priority of a visible one; neither
 * is frozen before finish(). Binding is allowed from the background at every
 * API level (starting a service is not, from API 26), but not from the
 * receiver's own Context. A held broadcast has 60 s (10 s when sent with
 * FLAG_RECEIVER_FOREGROUND) before the system ends the process; the hold
 * ends well before that, and at once when the work is done, since a held
 * broadcast delays the ones behind it.
 *
 * Without the service in the manifest the message waits in the store until
 * the application starts.
 */
final class WakeUp {
    private static final String TAG = Library.TAG;

    /** The wake service, in the library's package. */
    static final String SERVICE = "org.veltro.tidewire.WakeService";
    static final String ACTION_WAKE = "org.veltro.tidewire.WAKE";
    /** How long a broadcast is held at most: ordinary, and sent with FLAG_RECEIVER_FOREGROUND. */
    static final long HOLD_MILLIS = 20000;
    static final long FOREGROUND_HOLD_MILLIS = 8000;
    /** How often the store is looked at while a broadcast is held. */
    static final long POLL_MILLIS = 100;
    private static final int FLAG_RECEIVER_FOREGROUND = 0x10000000;

    /** One held broadcast and its binding. */
    private static final class Hold implements ServiceConnection {
        final Context application;
        final BroadcastReceiver.PendingResult pending;
        final Inbox.Receipt receipt;
        final long deadline;
        final long started = SystemClock.uptimeMillis();

        Hold(Context application, BroadcastReceiver.PendingResult pending, Inbox.Receipt receipt, long deadline) {
            this.application = application;
            this.pending = pending;
            this.receipt = receipt;
            this.deadline = deadline;
        }

        @Override
        public void onServiceConnected(ComponentName name, IBinder binder) {
        }

        @Override
        public void onServiceDisconnected(ComponentName name) {
            // The wake process died; the binding brings it back while held.
        }
    }

    private static final Object lock = new Object();
    // Guarded by lock.
    private static final List<Hold> holds = new ArrayList<>();
    private static Handler handler;
    private static long wakes;
    private static boolean toldMissing;
    private static boolean toldSameProcess;

    private static final Runnable POLL = new Runnable() {
        @Override
        public void run() {
            poll();
        }
    };

    private WakeUp() {
    }

    /**
     * Called from onReceive for a message kept for the wake process: holds
     * the broadcast and binds the wake service; never throws.
     */
    static void wake(BroadcastReceiver receiver, Context context, Intent intent, Inbox.Receipt receipt) {
        try {
            wakeOrThrow(receiver, context, intent, receipt);
        } catch (RuntimeException | LinkageError e) {
            Log.w(TAG, "Could not wake the application: " + e);
        }
    }

    private static void wakeOrThrow(BroadcastReceiver receiver, Context context, Intent intent,
            Inbox.Receipt receipt) {
        // Binding from the receiver's own Context is refused.
        Context application = context == null ? null : context.getApplicationContext();
        if (application == null) {
            Log.w(TAG, "No application context to bind the wake service from: the message waits until the application starts");
            return;
        }
        if (!inProcessOfItsOwn(application)) {
            return;
        }
        long now = SystemClock.uptimeMillis();
        boolean foreground = intent != null && (intent.getFlags() & FLAG_RECEIVER_FOREGROUND) != 0;
        Intent service;
        synchronized (lock) {
            // An intent of its own for each binding, so that each reaches onBind().
            service = new Intent(ACTION_WAKE).setClassName(application.getPackageName(), SERVICE)
                    .setData(Uri.parse("tidewire-wake:" + (++wakes)));
        }
        BroadcastReceiver.PendingResult pending = receiver == null ? null : receiver.goAsync();
        Hold hold = new Hold(application, pending, receipt,
                now + (foreground ? FOREGROUND_HOLD_MILLIS : HOLD_MILLIS));
        boolean bound;
        try {
            bound = application.bindService(service, hold, Context.BIND_AUTO_CREATE);
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not bind the wake service: " + e);
            finish(hold, false);
            return;
        }
        if (!bound) {
            synchronized (lock) {
                if (!toldMissing) {
                    toldMissing = true;
                    Log.w(TAG, "The wake service " + SERVICE
                            + " is not in the manifest: messages wait until the application starts");
                }
            }
            finish(hold, true); // the platform asks for an unbind after a failed bind
            return;
        }
        synchronized (lock) {
            holds.add(hold);
            if (handler == null) {
                handler = new Handler(Looper.getMainLooper());
            }
            if (holds.size() == 1) {
                handler.postDelayed(POLL, POLL_MILLIS);
            }
        }
    }

    // Qt runs its code once per process: a QtService in the process of the
    // application's activity is refused or restarts the process. A wake
    // service declared there is therefore never bound (said once); the
    // message waits in the store until the application starts. Where the
    // lookup fails, the binding decides, as before.
    @SuppressWarnings("deprecation")
    private static boolean inProcessOfItsOwn(Context application) {
        String serviceProcess;
        String applicationProcess;
        try {
            ServiceInfo info = application.getPackageManager().getServiceInfo(
                    new ComponentName(application.getPackageName(), SERVICE), 0);
            ApplicationInfo app = application.getApplicationInfo();
            serviceProcess = info == null ? null : info.processName;
            applicationProcess = app == null ? null : app.processName;
        } catch (PackageManager.NameNotFoundException | RuntimeException e) {
            return true;
        }
        if (serviceProcess == null || !serviceProcess.equals(applicationProcess)) {
            return true;
        }
        synchronized (lock) {
            if (!toldSameProcess) {
                toldSameProcess = true;
                Log.w(TAG, "The wake service " + SERVICE + " is declared in the application's own process: it is not"
                        + " used, and messages wait until the application starts. Declare it with"
                        + " android:process=\":tidewire\"");
            }
        }
        return false;
    }

    private static void poll() {
        List<Hold> done = new ArrayList<>();
        boolean more;
        synchronized (lock) {
            long now = SystemClock.uptimeMillis();
            for (Hold h : holds) {
                boolean delivered;
                try {
                    delivered = h.receipt.delivered();
                } catch (RuntimeException e) {
                    delivered = false;
                }
                if (delivered) {
                    done.add(h);
                } else if (now >= h.deadline) {
                    Log.w(TAG, "The wake process did not deliver the message in "
                            + (h.deadline - h.started) / 1000 + " s: it waits in the store");
                    done.add(h);
                }
            }
            holds.removeAll(done);
            more = !holds.isEmpty();
            if (more) {
                handler.postDelayed(POLL, POLL_MILLIS);
            }
        }
        for (Hold h : done) {
            finish(h, true);
        }
    }

    private static void finish(Hold hold, boolean unbind) {
        if (unbind) {
            try {
                hold.application.unbindService(hold);
            } catch (RuntimeException e) {
                // Nothing bound.
            }
        }
        if (hold.pending != null) {
            try {
                hold.pending.finish();
            } catch (RuntimeException e) {
                Log.w(TAG, "Could not finish the held broadcast: " + e);
            }
        }
    }

    /** Broadcasts held now; for tests. */
    static int held() {
        synchronized (lock) {
            return holds.size();
        }
    }

    /** Forgets every hold, as a new process would; for tests. */
    static void reset() {
        synchronized (lock) {
            holds.clear();
            handler = null;
            toldMissing = false;
            toldSameProcess = false;
        }
    }
}
