// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Intent;
import android.os.Binder;
import android.os.IBinder;
import android.util.Log;

import org.qtproject.qt.android.bindings.QtService;

/**
 * The service that runs the application's Qt code in a process of its own
 * when a push arrives that no connector of the main process can take: the
 * application declares it (android:process=":tidewire", its library name,
 * and the argument "-tidewire-wake"), and {@link WakeUp} binds it from the
 * receiver while the broadcast is held.
 *
 * Qt starts main() in onCreate() and waits there until main() has
 * constructed a QAndroidService and reached its event loop (the library's
 * WakeProcess does both). main() creates the application's connectors in
 * delivery-only mode; they take the stored messages of their tokens.
 *
 * A QtService must not share a process with a QtActivity: Qt refuses the
 * one or restarts the process for the other. Only the binding keeps this
 * process: when the receiver unbinds, Android destroys the service, and Qt
 * ends the process.
 *
 * Each binding comes with an intent of its own, so each reaches onBind(),
 * which has the connectors look into the store again: a push that arrives
 * while the process runs is taken without a restart.
 */
public class WakeService extends QtService {
    private static final String TAG = Library.TAG;
    private final IBinder binder = new Binder();

    public WakeService() {
    }

    @Override
    public IBinder onBind(Intent intent) {
        try {
            Library.wakeConnectors();
        } catch (UnsatisfiedLinkError e) {
            // main() did not load the library: nothing to deliver with.
            Log.w(TAG, "The wake process runs without the native library");
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not have the connectors look for stored messages", e);
        }
        // Our own binder, not Qt's: nothing in this process answers calls
        // through it, and the binding is all the receiver needs.
        return binder;
    }
}
