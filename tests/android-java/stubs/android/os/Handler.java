// SPDX-License-Identifier: LGPL-2.1-or-later
package android.os;

/** Stand-in for android.os.Handler on the stand-in {@link Looper}. */
public class Handler {
    private final Looper looper;

    public Handler(Looper looper) {
        if (looper == null) {
            throw new NullPointerException("looper");
        }
        this.looper = looper;
    }

    public final boolean postDelayed(Runnable r, long delayMillis) {
        synchronized (looper) {
            looper.queue.add(new Looper.Message(this, r, SystemClock.uptime + Math.max(0, delayMillis)));
        }
        return true;
    }

    public final void removeCallbacks(Runnable r) {
        synchronized (looper) {
            looper.queue.removeIf(m -> m.target == this && m.callback == r);
        }
    }
}
