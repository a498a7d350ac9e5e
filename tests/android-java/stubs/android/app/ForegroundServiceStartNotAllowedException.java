// SPDX-License-Identifier: LGPL-2.1-or-later
package android.app;

/** Stand-in for android.app.ForegroundServiceStartNotAllowedException (API 31). */
public final class ForegroundServiceStartNotAllowedException extends IllegalStateException {
    private static final long serialVersionUID = 1L;

    public ForegroundServiceStartNotAllowedException(String message) {
        super(message);
    }
}
