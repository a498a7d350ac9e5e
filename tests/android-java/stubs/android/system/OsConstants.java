// SPDX-License-Identifier: LGPL-2.1-or-later
package android.system;

/** Compile-only stand-in for android.system.OsConstants. */
public final class OsConstants {
    public static final int O_RDONLY = 0;

    private OsConstants() {
    }
}
