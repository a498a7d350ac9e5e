// SPDX-License-Identifier: LGPL-2.1-or-later
package org.qtproject.qt.android.bindings;

import android.app.Service;
import android.content.Intent;
import android.os.IBinder;

import org.qtproject.qt.android.QtNative;

/**
 * Stand-in for Qt's QtService: onCreate() starts the application's main()
 * and blocks the Android main thread until it has set up a
 * QAndroidService (see {@link QtNative}); onDestroy() ends the process on
 * a device (System.exit(0)), which the stand-in only records.
 */
public class QtService extends Service {
    /** Stand-in only: whether onDestroy() would have ended the process. */
    @standin.StandInOnly
    public boolean exited;

    @Override
    public void onCreate() {
        super.onCreate();
        Runnable start = QtNative.startApplication;
        if (start != null) {
            start.run();
        }
        QtNative.waitForServiceSetup();
    }

    @Override
    public void onDestroy() {
        super.onDestroy();
        exited = true;
    }

    @Override
    public IBinder onBind(Intent intent) {
        return null;
    }
}
