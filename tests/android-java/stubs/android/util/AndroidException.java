// SPDX-License-Identifier: LGPL-2.1-or-later
package android.util;

/** Compile-only stand-in for android.util.AndroidException. */
public class AndroidException extends Exception {
    private static final long serialVersionUID = 1L;

    public AndroidException(String name) {
        super(name);
    }
}
