// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

import android.util.AndroidRuntimeException;

/**
 * Stand-in for android.content.ReceiverCallNotAllowedException: what the
 * Context handed to BroadcastReceiver.onReceive throws from bindService.
 */
public class ReceiverCallNotAllowedException extends AndroidRuntimeException {
    private static final long serialVersionUID = 1L;

    public ReceiverCallNotAllowedException(String msg) {
        super(msg);
    }
}
