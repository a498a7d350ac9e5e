// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.app.Service;
import android.content.Intent;
import android.os.Binder;
import android.os.IBinder;

/**
 * The service that UnifiedPush distributors bind to before they deliver a
 * message (action org.unifiedpush.android.connector.RAISE_TO_FOREGROUND).
 * While a distributor in the foreground holds the binding, this application
 * counts as in the foreground too, so that it may start services, also a
 * foreground service on API 31 and later, while it handles the message.
 *
 * The binder does nothing; it only has to be there, since a distributor
 * unbinds at once from a service that returns none. It is exported: any
 * application may bind it, which gives it nothing but this process kept
 * alive a little longer.
 */
public class RaiseToForegroundService extends Service {
    static final String ACTION = "org.unifiedpush.android.connector.RAISE_TO_FOREGROUND";

    private static final IBinder BINDER = new Binder();

    public RaiseToForegroundService() {
    }

    @Override
    public IBinder onBind(Intent intent) {
        return BINDER;
    }
}
