// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

/** Compile-only stand-in for android.content.BroadcastReceiver. */
public abstract class BroadcastReceiver {
    public BroadcastReceiver() {
    }

    public abstract void onReceive(Context context, Intent intent);
}
