// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.File;
import java.io.IOException;
import java.util.List;

/**
 * Where the loopback push service hands what it sends to the library, as a
 * distributor's broadcasts reach the receiver of an Android
 * application, with the same decisions: every event for a token that the
 * library registered is kept in the event store first, and a kept message
 * is acknowledged to the service at once; then a connector that claims the
 * token takes it from there, in order (at once when it lives, or later,
 * when the program has run the library's JNI_OnLoad and made it).
 *
 * The events are kept in the folder that
 * {@link LoopbackPushService#storeFolder} gives: the service keeps no
 * registration across runs, so neither does the store. Without a folder,
 * nothing is kept, and the service answers such messages 503.
 *
 * The library's JNI_OnLoad registers the natives of {@link Library}; they
 * throw UnsatisfiedLinkError before that.
 */
final class LoopbackReceiver {
    static final String STORE_PROPERTY = "tidewire.loopback.store";

    private LoopbackReceiver() {
    }

    /**
     * Set on the service's thread while it passes a message on: whether the
     * library has it, that is, whether it was kept in the store (and so
     * acknowledged).
     */
    private static final ThreadLocal<boolean[]> taken = new ThreadLocal<>();

    private static void markTaken() {
        boolean[] flag = taken.get();
        if (flag != null) {
            flag[0] = true;
        }
    }

    private static final Inbox inbox = new Inbox();
    private static final Host HOST = new Host();

    /** The desktop's part: a folder, and acknowledgements to the service; no application to wake. */
    private static final class Host implements Inbox.Host {
        private File folder;
        private boolean toldNotLoaded;

        @Override
        public synchronized File storeDirectory() {
            if (folder == null) {
                String configured = System.getProperty(STORE_PROPERTY, "");
                try {
                    folder = LoopbackPushService.storeFolder(configured);
                } catch (IOException e) {
                    log("no folder to keep events in: " + e);
                }
            }
            return folder;
        }

        // To the distributor that holds the token, as on a device.
        @Override
        public File stateFolder() {
            return null; // the service keeps no registration across runs
        }

        @Override
        public void acknowledge(String token, String id, String distributor) {
            markTaken();
            String holder = distributor != null ? distributor : LoopbackPushService.holderOf(token);
            LoopbackPushService.acknowledge(holder != null ? holder : LoopbackPlatform.NAME, token, id);
        }

        // The program that made the JVM loads the library itself.
        synchronized void tellNotLoaded() {
            if (!toldNotLoaded) {
                toldNotLoaded = true;
                log("the library's native methods are not registered yet (its JNI_OnLoad has not run):"
                        + " keeping what arrives until a connector takes it");
            }
        }
    }

    static void onNewEndpoint(String token, String endpoint) {
        receive(EventStore.NEW_ENDPOINT, token, endpoint, null, null);
    }

    static void onRegistrationFailed(String token, String reason) {
        receive(EventStore.REGISTRATION_FAILED, token, reason, null, null);
    }

    static void onUnregistered(String token) {
        receive(EventStore.UNREGISTERED, token, null, null, null);
    }

    static void onTemporarilyUnavailable(String token) {
        receive(EventStore.TEMP_UNAVAILABLE, token, null, null, null);
    }

    /** Whether the library has the message: kept in the store for a connector. */
    static boolean onMessage(String token, byte[] body, String messageId) {
        boolean[] flag = {false};
        taken.set(flag);
        try {
            receive(EventStore.MESSAGE, token, null, messageId, body);
        } finally {
            taken.remove();
        }
        return flag[0];
    }

    private static void receive(int action, String token, String text, String id, byte[] bytes) {
        if (token == null || token.isEmpty()) {
            log("an answer without a token is not passed on");
            return;
        }
        Inbox.Receipt receipt = inbox.receive(new EventStore.Event(action, token, text, id, bytes,
                System.currentTimeMillis()), Library.natives, HOST);
        if (receipt != null) {
            try {
                Library.natives.claims(token);
            } catch (UnsatisfiedLinkError e) {
                HOST.tellNotLoaded();
            }
        }
    }

    /** A token the library asks the service to register: its events are kept from now on. */
    static void registered(String token, String distributor) {
        inbox.registered(token, distributor, HOST);
    }

    /**
     * Delivers the events kept for {@code token} through the natives, in
     * order; only messages with {@code messagesOnly}, as a wake process
     * delivers. The library asks for it ({@link LoopbackPlatform}) on the
     * thread of a connector that has just claimed the token.
     */
    static void deliverStored(String token, boolean messagesOnly) {
        try {
            inbox.deliverStored(token, messagesOnly, Library.natives, HOST);
        } catch (RuntimeException | LinkageError e) {
            log("could not deliver kept events: " + e);
        }
    }

    /** The library has forgotten {@code token}: its events are ignored from now on. */
    static void forget(String token) {
        try {
            inbox.forget(token, HOST);
        } catch (RuntimeException | LinkageError e) {
            log("could not forget a token: " + e);
        }
    }

    /** The events kept for a token, oldest first, for tests. */
    static List<EventStore.Event> stored(String token) {
        return inbox.peek(token, HOST);
    }

    private static void log(String text) {
        System.err.println("tidewire-loopback: " + text);
    }
}
