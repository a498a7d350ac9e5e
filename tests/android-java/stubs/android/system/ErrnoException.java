// SPDX-License-Identifier: LGPL-2.1-or-later
package android.system;

/** Compile-only stand-in for android.system.ErrnoException. */
public final class ErrnoException extends Exception {
    private static final long serialVersionUID = 1L;
    public final int errno;

    public ErrnoException(String functionName, int errno) {
        super(functionName + " failed: errno " + errno);
        this.errno = errno;
    }
}
