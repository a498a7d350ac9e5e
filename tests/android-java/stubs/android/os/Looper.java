// SPDX-License-Identifier: LGPL-2.1-or-later
package android.os;

import java.util.ArrayList;
import java.util.List;

/**
 * Stand-in for android.os.Looper: one main looper whose messages run when a
 * test moves the clock on with {@link #advance} (stand-in only).
 */
public final class Looper {
    private static final Looper MAIN = new Looper();

    static final class Message {
        final Handler target;
        final Runnable callback;
        final long when;

        Message(Handler target, Runnable callback, long when) {
            this.target = target;
            this.callback = callback;
            this.when = when;
        }
    }

    final List<Message> queue = new ArrayList<>();

    private Looper() {
    }

    public static Looper getMainLooper() {
        return MAIN;
    }

    /** Stand-in only: moves the clock on and runs what has become due, in time order. */
    @standin.StandInOnly
    public static void advance(long millis) {
        long until = SystemClock.uptime + millis;
        while (true) {
            Message next = null;
            synchronized (MAIN) {
                for (Message m : MAIN.queue) {
                    if (m.when <= until && (next == null || m.when < next.when)) {
                        next = m;
                    }
                }
                if (next == null) {
                    break;
                }
                MAIN.queue.remove(next);
                SystemClock.uptime = Math.max(SystemClock.uptime, next.when);
            }
            next.callback.run();
        }
        SystemClock.uptime = until;
    }

    /** Stand-in only: how many messages wait. */
    @standin.StandInOnly
    public static int pending() {
        synchronized (MAIN) {
            return MAIN.queue.size();
        }
    }

    /** Stand-in only: drops what waits. */
    @standin.StandInOnly
    public static void clear() {
        synchronized (MAIN) {
            MAIN.queue.clear();
        }
    }
}
