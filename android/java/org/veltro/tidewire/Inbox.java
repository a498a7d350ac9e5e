// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.util.Log;

import java.io.File;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Where {@link MessageReceiver} puts what the distributor sends: handed to
 * the native library when a live connector has claimed the event's token,
 * kept in the {@link EventStore} otherwise, and delivered from there, in
 * order, when a connector with that token asks for it.
 *
 * A connector claims its token on its own thread, from its event loop, and
 * then asks for the token's stored events ({@link #deliverStored}). The
 * check of the claim and the storing of an event happen under one lock, and
 * the connector sets its claim before it takes the stored events under that
 * lock: so an event is either stored in time to be taken, or handed over
 * after the claim, and a handed-over event reaches the connector's thread
 * behind the delivery from the store, which runs there. Nothing holds the
 * lock while the library's handlers run.
 *
 * A message is acknowledged once it is stored (the connector acknowledges
 * the ones handed to it after its handler ran); a message that finds the
 * store full is neither stored nor acknowledged, so that the distributor may
 * send it again. Delivery from the store is at least once: a process that
 * dies after a handler ran and before the file went delivers it again.
 * Messages whose id was seen lately are dropped as repeats.
 *
 * Plain Java: the same class serves the loopback distributor on a desktop.
 */
final class Inbox {
    private static final String TAG = "Tidewire";
    /** Recent message ids remembered per token, and tokens remembered. */
    static final int RECENT_IDS = 64;
    static final int RECENT_TOKENS = 16;

    /** The native library's methods on MessageReceiver. */
    interface Natives {
        /** Whether a live connector has claimed the token; throws UnsatisfiedLinkError before the library is loaded. */
        boolean claims(String token);

        void newEndpoint(String token, String endpoint);

        void registrationFailed(String token, String reason);

        void unregistered(String token);

        void message(String token, byte[] message, String messageId);
    }

    /**
     * The natives of the MessageReceiver that this class is built with (the
     * application's, or a desktop one): the library's load hook registers
     * them there.
     */
    static final Natives LIBRARY = new Natives() {
        @Override
        public boolean claims(String token) {
            return MessageReceiver.claims(token);
        }

        @Override
        public void newEndpoint(String token, String endpoint) {
            MessageReceiver.newEndpoint(token, endpoint);
        }

        @Override
        public void registrationFailed(String token, String reason) {
            MessageReceiver.registrationFailed(token, reason);
        }

        @Override
        public void unregistered(String token) {
            MessageReceiver.unregistered(token);
        }

        @Override
        public void message(String token, byte[] message, String messageId) {
            MessageReceiver.message(token, message, messageId);
        }
    };

    /** What the platform provides. */
    interface Host {
        /** The folder for the store; null when the platform has none at hand. */
        File storeDirectory();

        /** Sends MESSAGE_ACK for a stored event. */
        void acknowledge(String token, String id);

        /** The native library is not loaded: have the application start, if it can. */
        void wake();
    }

    private enum Seen {
        /** Stored, and acknowledged here. */
        STORED,
        /** Handed to a live connector, which acknowledges it. */
        HANDED_OVER,
        /** Delivered from the store. */
        DELIVERED,
    }

    private final Object lock = new Object();
    private final EventStore.Clock clock;
    private final EventStore.Limits limits;
    // Guarded by lock.
    private EventStore store;
    private final Map<String, Map<String, Seen>> recent = new LinkedHashMap<String, Map<String, Seen>>(16, 0.75f, true) {
        private static final long serialVersionUID = 1L;

        @Override
        protected boolean removeEldestEntry(Map.Entry<String, Map<String, Seen>> eldest) {
            return size() > RECENT_TOKENS;
        }
    };

    Inbox(EventStore.Clock clock, EventStore.Limits limits) {
        this.clock = clock;
        this.limits = limits;
    }

    Inbox() {
        this(new EventStore.Clock() {
            @Override
            public long now() {
                return System.currentTimeMillis();
            }
        }, EventStore.Limits.DEFAULT);
    }

    /** Takes an event from the distributor; never throws. */
    void receive(EventStore.Event event, Natives natives, Host host) {
        boolean live = false;
        boolean libraryMissing = false;
        boolean repeated = false;
        boolean acknowledgeAgain = false;
        EventStore.Result result = null;
        String what = event.actionName();
        synchronized (lock) {
            Seen seen = event.isMessage() && event.id != null ? seen(event.token, event.id) : null;
            if (seen != null) {
                // The distributor sent it again: it did not get our
                // acknowledgement, or sends again anyway.
                Log.i(TAG, "Dropping a repeated MESSAGE");
                repeated = true;
                acknowledgeAgain = seen != Seen.HANDED_OVER;
            } else {
                try {
                    live = natives.claims(event.token);
                } catch (UnsatisfiedLinkError e) {
                    libraryMissing = true;
                }
                if (live) {
                    remember(event, Seen.HANDED_OVER);
                } else {
                    EventStore s = open(host);
                    result = s == null ? EventStore.Result.FAILED : s.add(event);
                    if (result == EventStore.Result.STORED || result == EventStore.Result.DUPLICATE) {
                        remember(event, Seen.STORED);
                    }
                }
            }
        }
        if (repeated) {
            // One handed over is the connector's to acknowledge.
            if (acknowledgeAgain) {
                host.acknowledge(event.token, event.id);
            }
            return;
        }
        if (live) {
            handOver(event, event.id, natives);
            // The library acknowledges messages itself, after its handler.
            if (event.action == EventStore.NEW_ENDPOINT && event.id != null) {
                host.acknowledge(event.token, event.id);
            }
            return;
        }
        switch (result) {
        case STORED:
            Log.i(TAG, (libraryMissing ? "Native library not loaded: keeping " : "No connector for its token yet: keeping ")
                    + what + " until a connector takes it");
            break;
        case DUPLICATE:
            Log.i(TAG, "Dropping a repeated MESSAGE: it is stored already");
            break;
        case FULL:
            Log.w(TAG, "Event store full: refusing " + what
                    + (event.isMessage() ? " without acknowledging it, so that the distributor may send it again" : ""));
            break;
        default:
            Log.w(TAG, "Could not keep " + what + (libraryMissing ? " for the native library" : " for a connector"));
            break;
        }
        boolean kept = result == EventStore.Result.STORED || result == EventStore.Result.DUPLICATE;
        if (kept && event.id != null && (event.isMessage() || event.action == EventStore.NEW_ENDPOINT)) {
            // Durable now: the distributor may forget it.
            host.acknowledge(event.token, event.id);
        }
        if (libraryMissing) {
            host.wake();
        }
    }

    /**
     * Delivers the stored events of {@code token} through the natives, oldest
     * first, each deleted once its native call has returned. Called by the
     * library on the thread of the connector that has just claimed the
     * token, so each call runs that connector's handler before it returns.
     * Stops, keeping the rest, when no connector claims the token any more.
     */
    void deliverStored(String token, Natives natives, Host host) {
        if (token == null || token.isEmpty()) {
            return;
        }
        EventStore s;
        List<EventStore.Entry> batch;
        synchronized (lock) {
            s = open(host);
            if (s == null) {
                return;
            }
            batch = s.takeForDelivery(token);
        }
        if (batch.isEmpty()) {
            return;
        }
        Log.i(TAG, "Delivering " + batch.size() + " stored event" + (batch.size() == 1 ? "" : "s"));
        int next = 0; // the first entry that is neither delivered nor dropped
        try {
            for (; next < batch.size(); next++) {
                EventStore.Entry entry = batch.get(next);
                EventStore.Event event;
                synchronized (lock) {
                    if (!natives.claims(token)) {
                        Log.i(TAG, "The connector went away: keeping the rest of its stored events");
                        break;
                    }
                    event = s.read(entry);
                    if (event != null && event.isMessage() && event.id != null) {
                        Seen seen = seen(token, event.id);
                        if (seen == Seen.HANDED_OVER || seen == Seen.DELIVERED) {
                            Log.i(TAG, "Dropping a stored MESSAGE that was delivered already");
                            s.remove(entry);
                            event = null;
                        }
                    }
                }
                if (event == null) {
                    continue;
                }
                // Acknowledged when it was stored: the library need not
                // acknowledge it again.
                handOver(event, null, natives);
                synchronized (lock) {
                    s.remove(entry);
                    remember(event, Seen.DELIVERED);
                }
            }
        } finally {
            // What was not delivered (the claim went, a handler threw) stays
            // for a later delivery.
            synchronized (lock) {
                for (int i = next; i < batch.size(); i++) {
                    s.release(batch.get(i));
                }
            }
        }
    }

    /** Stored events of a token, oldest first: what a test or a diagnostic may look at. */
    List<EventStore.Event> peek(String token, Host host) {
        synchronized (lock) {
            List<EventStore.Event> events = new java.util.ArrayList<>();
            EventStore s = open(host);
            if (s != null) {
                for (EventStore.Entry entry : s.entries()) {
                    EventStore.Event event = token.equals(entry.token) ? s.read(entry) : null;
                    if (event != null) {
                        events.add(event);
                    }
                }
            }
            return events;
        }
    }

    /** The number of stored events, of every token. */
    int storedCount(Host host) {
        synchronized (lock) {
            EventStore s = open(host);
            return s == null ? 0 : s.size();
        }
    }

    private static void handOver(EventStore.Event event, String messageId, Natives natives) {
        switch (event.action) {
        case EventStore.NEW_ENDPOINT:
            natives.newEndpoint(event.token, event.text);
            break;
        case EventStore.REGISTRATION_FAILED:
            natives.registrationFailed(event.token, event.text);
            break;
        case EventStore.UNREGISTERED:
            natives.unregistered(event.token);
            break;
        case EventStore.MESSAGE:
            natives.message(event.token, event.bytes, messageId);
            break;
        default:
            break;
        }
    }

    // The store of the host's folder; when the host has none at hand (the
    // library asks from a thread without a context on a desktop), the one
    // in use. Called under lock.
    private EventStore open(Host host) {
        File directory = host.storeDirectory();
        if (directory == null) {
            return store;
        }
        if (store == null || !store.directory().equals(directory)) {
            store = new EventStore(directory, clock, limits);
        }
        return store;
    }

    private Seen seen(String token, String id) {
        Map<String, Seen> ids = recent.get(token);
        return ids == null ? null : ids.get(id);
    }

    private void remember(EventStore.Event event, Seen how) {
        if (!event.isMessage() || event.id == null) {
            return;
        }
        Map<String, Seen> ids = recent.get(event.token);
        if (ids == null) {
            ids = new LinkedHashMap<>();
            recent.put(event.token, ids);
        }
        ids.remove(event.id);
        ids.put(event.id, how);
        for (Iterator<String> it = ids.keySet().iterator(); ids.size() > RECENT_IDS && it.hasNext();) {
            it.next();
            it.remove();
        }
    }
}
