// SPDX-License-Identifier: LGPL-2.1-or-later
package android.util;

import java.util.ArrayList;
import java.util.List;

/**
 * Stand-in for android.util.Log. Stand-in only: every line is kept in
 * {@link #lines} ("W/tag: message") so tests can look at what was logged.
 */
public final class Log {
    @standin.StandInOnly
    public static final List<String> lines = new ArrayList<>();

    private Log() {
    }

    private static synchronized int add(char level, String tag, String msg, Throwable tr) {
        String line = level + "/" + tag + ": " + msg + (tr == null ? "" : " " + tr);
        lines.add(line);
        return line.length();
    }

    public static int v(String tag, String msg) {
        return add('V', tag, msg, null);
    }

    public static int d(String tag, String msg) {
        return add('D', tag, msg, null);
    }

    public static int i(String tag, String msg) {
        return add('I', tag, msg, null);
    }

    public static int w(String tag, String msg) {
        return add('W', tag, msg, null);
    }

    public static int w(String tag, String msg, Throwable tr) {
        return add('W', tag, msg, tr);
    }

    public static int e(String tag, String msg) {
        return add('E', tag, msg, null);
    }

    public static int e(String tag, String msg, Throwable tr) {
        return add('E', tag, msg, tr);
    }
}
