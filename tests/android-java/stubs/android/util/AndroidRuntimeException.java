// SPDX-License-Identifier: LGPL-2.1-or-later
package android.util;

/** Compile-only stand-in for android.util.AndroidRuntimeException. */
public class AndroidRuntimeException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public AndroidRuntimeException(String name) {
        super(name);
    }
}
