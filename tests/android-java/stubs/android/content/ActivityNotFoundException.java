// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

import android.util.AndroidRuntimeException;

/** Stand-in for android.content.ActivityNotFoundException. */
public class ActivityNotFoundException extends AndroidRuntimeException {
    private static final long serialVersionUID = 1L;

    public ActivityNotFoundException(String message) {
        super(message);
    }
}
