// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

/**
 * Stand-in for android.content.BroadcastReceiver: goAsync() hands out a
 * PendingResult while onReceive runs through {@link #receive} (stand-in
 * only), and null otherwise, as on a device.
 */
public abstract class BroadcastReceiver {
    /** Stand-in for BroadcastReceiver.PendingResult; records finish(). */
    public static class PendingResult {
        /** Stand-in only: how often finish() was called. */
        @standin.StandInOnly
        public int finished;

        public final void finish() {
            if (finished++ > 0) {
                throw new IllegalStateException("Broadcast already finished");
            }
        }
    }

    private PendingResult pending;
    private boolean inReceive;

    public BroadcastReceiver() {
    }

    public abstract void onReceive(Context context, Intent intent);

    public final PendingResult goAsync() {
        if (!inReceive) {
            return null;
        }
        PendingResult result = pending;
        pending = null;
        return result;
    }

    /** Stand-in only: delivers a broadcast as the system does; returns its result if goAsync() took it, else null. */
    @standin.StandInOnly
    public final PendingResult receive(Context context, Intent intent) {
        PendingResult result = new PendingResult();
        pending = result;
        inReceive = true;
        try {
            onReceive(context, intent);
        } finally {
            inReceive = false;
        }
        boolean taken = pending == null;
        pending = null;
        if (!taken) {
            result.finish(); // the system finishes it when onReceive returns
            return null;
        }
        return result;
    }
}
