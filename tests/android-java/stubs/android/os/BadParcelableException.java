// SPDX-License-Identifier: LGPL-2.1-or-later
package android.os;

import android.util.AndroidRuntimeException;

/** Compile-only stand-in for android.os.BadParcelableException. */
public class BadParcelableException extends AndroidRuntimeException {
    private static final long serialVersionUID = 1L;

    public BadParcelableException(String msg) {
        super(msg);
    }
}
