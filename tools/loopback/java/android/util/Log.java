// SPDX-License-Identifier: LGPL-2.1-or-later
package android.util;

/**
 * Stand-in for the Android class that the shared event store logs through:
 * on a desktop its lines go to stderr, beside the loopback service's. Debug
 * lines are left out.
 */
public final class Log {
    private Log() {
    }

    private static int print(String level, String tag, String msg, Throwable tr) {
        String line = tag + " " + level + ": " + msg + (tr == null ? "" : " " + tr);
        System.err.println(line);
        return line.length();
    }

    public static int d(String tag, String msg) {
        return 0;
    }

    public static int i(String tag, String msg) {
        return print("I", tag, msg, null);
    }

    public static int w(String tag, String msg) {
        return print("W", tag, msg, null);
    }

    public static int w(String tag, String msg, Throwable tr) {
        return print("W", tag, msg, tr);
    }
}
