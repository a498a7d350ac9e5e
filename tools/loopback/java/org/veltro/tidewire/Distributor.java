// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Context;

/**
 * The distributor binding on a desktop: it hands the library's requests to
 * the {@link LoopbackPushService} of this JVM, which answers them later, on its
 * own thread, through {@link MessageReceiver}.
 *
 * The library calls these methods on its application thread; none of them
 * calls back into the library before it returns.
 */
public final class Distributor {
    /** The name under which the loopback service is offered as a distributor. */
    public static final String NAME = "org.veltro.tidewire.loopback";

    private final String name;

    /** The loopback service, started on first use; null when it cannot start. */
    public static String selectDistributor(Context context) {
        return LoopbackPushService.start() ? NAME : null;
    }

    public Distributor(String distributorName, Context context) {
        name = distributorName;
    }

    /**
     * Answers with the endpoint of {@code token}: a registration that exists
     * keeps its endpoint, a new one gets a new endpoint.
     */
    public void register(String token, String description, String vapidPublicKey) {
        MessageReceiver.registered(token);
        LoopbackPushService.register(token, description, vapidPublicKey);
    }

    /** Forgets the registration of {@code token}, whose endpoint then answers 404. */
    public void unregister(String token) {
        LoopbackPushService.unregister(token);
    }

    /** Records that message {@code messageId} reached the client of {@code token}. */
    public void acknowledge(String token, String messageId) {
        LoopbackPushService.acknowledge(token, messageId);
    }

    @Override
    public String toString() {
        return "Distributor(" + name + ")";
    }
}
