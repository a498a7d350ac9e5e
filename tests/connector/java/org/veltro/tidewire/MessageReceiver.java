// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

/**
 * Test double of the receiver: helpers that call the natives of
 * {@link Library} from the calling thread or from a Java thread, and the
 * library's requests for stored events, recorded.
 */
public class MessageReceiver {
    /** The distributor link answers, from a Java thread of its own. */
    public static void finishLinkOnThread(final int result, final String distributor) throws InterruptedException {
        Thread thread = new Thread(() -> Library.linkFinished(result, distributor), "link-activity");
        thread.start();
        thread.join();
    }

    private static final java.util.List<String[]> requests = new java.util.ArrayList<>();

    /** The library asks for the events kept for a token: recorded as {token, thread}. */
    public static synchronized void deliverStored(android.content.Context context, String token) {
        requests.add(new String[] {token, Thread.currentThread().getName()});
    }

    /** Every request since the last take, oldest first. */
    public static synchronized String[][] takeRequests() {
        String[][] taken = requests.toArray(new String[0][]);
        requests.clear();
        return taken;
    }

    public static boolean claimsToken(String token) {
        return Library.claims(token);
    }

    public static void fire(String kind, String token, String text, byte[] bytes) {
        switch (kind) {
        case "newEndpoint": Library.newEndpoint(token, text); break;
        case "registrationFailed": Library.registrationFailed(token, text); break;
        case "unregistered": Library.unregistered(token); break;
        case "temporarilyUnavailable": Library.temporarilyUnavailable(token); break;
        case "message":
            Library.message(token, bytes, text);
            // The library must not hold on to the array's elements.
            if (bytes != null)
                java.util.Arrays.fill(bytes, (byte) 0x5a);
            break;
        default: throw new IllegalArgumentException(kind);
        }
    }

    /** Fires each event in turn from a new Java thread and waits for it. */
    public static void fireOnThread(final String[] kinds, final String[] tokens,
                                    final String[] texts, final byte[][] bytes)
            throws InterruptedException {
        Thread thread = new Thread(() -> {
            for (int i = 0; i < kinds.length; ++i)
                fire(kinds[i], tokens[i], texts[i], bytes[i]);
        }, "distributor-callbacks");
        thread.start();
        thread.join();
    }
}
