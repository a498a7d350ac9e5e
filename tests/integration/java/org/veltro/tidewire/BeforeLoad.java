// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.util.List;

/**
 * Registers a token with the loopback push service before the library is
 * loaded into the JVM, as a distributor keeps a registration while its
 * application is not running: the answer is kept by LoopbackReceiver, and
 * the endpoint is read from there. The request goes through Library to the
 * default platform, as the library's own do.
 */
public final class BeforeLoad {
    private BeforeLoad() {
    }

    /** The endpoint of {@code token}; null if the service does not answer within 60 s. */
    public static String register(String token) throws InterruptedException {
        if (!LoopbackPushService.start()) {
            return null;
        }
        Library.register(null, LoopbackPlatform.NAME, token, "registered before the library was loaded", "");
        for (int i = 0; i < 600; i++) {
            List<EventStore.Event> kept = LoopbackReceiver.stored(token);
            for (EventStore.Event e : kept) {
                if (e.action == EventStore.NEW_ENDPOINT) {
                    return e.text;
                }
            }
            Thread.sleep(100);
        }
        return null;
    }

    /** How many events are kept for {@code token}. */
    public static int kept(String token) {
        return LoopbackReceiver.stored(token).size();
    }
}
