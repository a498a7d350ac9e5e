// SPDX-License-Identifier: LGPL-2.1-or-later
package android.app;

import android.content.ContextWrapper;
import android.content.Intent;
import android.os.IBinder;

/** Compile-only stand-in for android.app.Service. */
public abstract class Service extends ContextWrapper {
    public Service() {
        super(null);
    }

    public void onCreate() {
    }

    public void onDestroy() {
    }

    public abstract IBinder onBind(Intent intent);
}
