// SPDX-License-Identifier: LGPL-2.1-or-later
package android.util;

import java.util.ArrayList;
import java.util.List;

/**
 * Stand-in for the Android class that the event store logs through: warnings
 * are kept for the test to compare with what it expects; other lines are
 * dropped.
 */
public final class Log {
    private static final List<String[]> warnings = new ArrayList<>();

    private Log() {
    }

    /** Every warning since the last take, oldest first, each as {message}. */
    @standin.StandInOnly
    public static synchronized String[][] takeWarnings() {
        String[][] taken = warnings.toArray(new String[0][]);
        warnings.clear();
        return taken;
    }

    public static int d(String tag, String msg) {
        return 0;
    }

    public static int i(String tag, String msg) {
        return 0;
    }

    public static synchronized int w(String tag, String msg) {
        warnings.add(new String[] {msg});
        return 0;
    }

    public static int w(String tag, String msg, Throwable tr) {
        return w(tag, msg + " " + tr);
    }
}
