// SPDX-License-Identifier: LGPL-2.1-or-later
package android.os;

/** Stand-in for android.os.SystemClock: time moves only when a test moves it ({@link Looper#advance}). */
public final class SystemClock {
    static long uptime = 1000000;

    private SystemClock() {
    }

    public static long uptimeMillis() {
        return uptime;
    }
}
