// SPDX-License-Identifier: LGPL-2.1-or-later
package android.system;

/** Stand-in for android.system.OsConstants: Linux's values. */
public final class OsConstants {
    public static final int O_RDONLY = 0;
    public static final int O_WRONLY = 1;
    public static final int O_RDWR = 2;
    public static final int O_CREAT = 0100;
    public static final int O_EXCL = 0200;
    public static final int O_NONBLOCK = 04000;
    public static final int O_NOFOLLOW = 0400000;
    public static final int S_IFMT = 0170000;
    public static final int S_IFREG = 0100000;

    private OsConstants() {
    }

    public static boolean S_ISREG(int mode) {
        return (mode & S_IFMT) == S_IFREG;
    }
}
