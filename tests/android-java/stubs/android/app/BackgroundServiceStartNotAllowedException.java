// SPDX-License-Identifier: LGPL-2.1-or-later
package android.app;

/** Stand-in for android.app.BackgroundServiceStartNotAllowedException (API 31). */
public final class BackgroundServiceStartNotAllowedException extends IllegalStateException {
    private static final long serialVersionUID = 1L;

    public BackgroundServiceStartNotAllowedException(String message) {
        super(message);
    }
}
