// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

import android.os.IBinder;

/** Compile-only stand-in for android.content.ServiceConnection. */
public interface ServiceConnection {
    void onServiceConnected(ComponentName name, IBinder service);

    void onServiceDisconnected(ComponentName name);
}
