// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Test double of the platform that routes each event as the shipped
 * platforms do: through an {@link Inbox} over a real {@link EventStore}, so
 * that every event is stored first (and a message with an id acknowledged),
 * and handed over once a live connector has claimed its token. The store's
 * clock and bounds are the test's, so that its time limit passes without
 * waiting and a full store takes a few events. Everything else is
 * {@link TestPlatform}'s, which records the acknowledgements.
 */
public class StorePlatform extends TestPlatform {
    private final Inbox.Host host = new Inbox.Host() {
        @Override
        public File storeDirectory() {
            return folder;
        }

        @Override
        public File stateFolder() {
            return null;
        }

        @Override
        public void acknowledge(String token, String id, String distributor) {
            StorePlatform.this.acknowledge(null, "test-distributor", token, id);
        }
    };

    private static volatile long now;
    private static volatile File folder;
    private static volatile EventStore.Limits limits = EventStore.Limits.DEFAULT;
    private static volatile Inbox inbox = new Inbox();

    /**
     * Keeps events in {@code path} with room for {@code events} messages and
     * {@code reserve} more of the other events (sizes far beyond what a test
     * sends), the shipped time limit, and a clock that stands at
     * {@code time} until {@link #later}; then plays a new process. Puts this
     * double in place of the platform.
     */
    public static void useStore(String path, int events, int reserve, long time) {
        if (!(Library.platform instanceof StorePlatform)) {
            Library.platform = new StorePlatform();
        }
        folder = new File(path);
        limits = new EventStore.Limits(events, 1L << 30, reserve, 1L << 30, EventStore.MAX_AGE_MILLIS);
        now = time;
        newProcess();
    }

    /** A new process: nothing in memory, the store as it is on disk. */
    public static void newProcess() {
        inbox = new Inbox(() -> now, limits);
    }

    public static void later(long millis) {
        now += millis;
    }

    /**
     * What the store's folder holds, in the order of arrival: {token,
     * action, text, id, message as ISO-8859-1} for each event in a file of
     * its own, a batch or a log (but those that its list of what went
     * names), then {"not an event", name} for anything else.
     */
    public static String[][] stored() {
        // The store's own lock file and claims folder are no events.
        String[] names = folder.list((f, name) -> !name.equals(EventStore.LOCK_FILE)
                && !name.equals(EventStore.CLAIMS_FOLDER) && !name.endsWith(".done"));
        java.util.TreeMap<Long, EventStore.Event> events = new java.util.TreeMap<>();
        List<String[]> others = new ArrayList<>();
        if (names != null) {
            java.util.Arrays.sort(names);
            for (String name : names) {
                File file = new File(folder, name);
                List<EventFormat.Part> parts = null;
                if (name.endsWith(".event")) {
                    byte[] bytes = EventFormat.readBytes(file);
                    if (bytes != null && EventFormat.decode(bytes) != null) {
                        parts = java.util.Collections.singletonList(
                                new EventFormat.Part(Long.parseLong(name.substring(0, 16), 16), bytes));
                    }
                } else if (name.endsWith(".batch")) {
                    parts = EventFormat.decodeBatch(EventFormat.readBatchBytes(file));
                } else if (name.endsWith(".log")) {
                    EventFormat.LogContent log = EventFormat.decodeLog(EventFormat.readLogBytes(file, 0), 0, -1,
                            EventFormat.MAX_BATCH_EVENTS);
                    parts = log == null ? null : log.parts;
                }
                if (parts == null) {
                    others.add(new String[] {"not an event", name});
                    continue;
                }
                java.util.Set<Long> gone = went(new File(folder, name.substring(0, 16) + ".done"));
                for (EventFormat.Part part : parts) {
                    if (!gone.contains(part.sequence) || name.endsWith(".event")) {
                        events.put(part.sequence, EventFormat.decode(part.encoded));
                    }
                }
            }
        }
        List<String[]> rows = new ArrayList<>();
        for (EventStore.Event event : events.values()) {
            String message = event.bytes == null ? null : new String(event.bytes, StandardCharsets.ISO_8859_1);
            rows.add(new String[] {event.token, event.actionName(), event.text, event.id, message});
        }
        rows.addAll(others);
        return rows.toArray(new String[0][]);
    }

    // The numbers that a batch's or a log's list of what went holds.
    private static java.util.Set<Long> went(File done) {
        java.util.Set<Long> result = new java.util.HashSet<>();
        byte[] bytes = DurableFile.readBounded(done, 1 << 20);
        java.nio.ByteBuffer in = java.nio.ByteBuffer.wrap(bytes == null ? new byte[0] : bytes);
        while (in.remaining() >= 16) {
            long sequence = in.getLong();
            if (in.getLong() == ~sequence) {
                result.add(sequence);
            }
        }
        return result;
    }

    /** The library asks for the events kept for a token, from the thread of the connector that claimed it. */
    @Override
    public void deliverStored(android.content.Context context, String token, boolean messagesOnly) {
        try {
            inbox.deliverStored(token, messagesOnly, Library.NATIVE, host);
        } catch (RuntimeException | LinkageError e) {
            android.util.Log.w("Tidewire", "Could not deliver stored events", e);
        }
    }

    /**
     * A distributor's broadcast. As in the shipped receivers, one without a
     * token is dropped, and no exception leaves: it is logged.
     */
    @Override
    void receive(String kind, String token, String text, byte[] bytes) {
        if (token == null || token.isEmpty()) {
            return;
        }
        try {
            keep(kind, token, text, bytes);
        } catch (RuntimeException | LinkageError e) {
            android.util.Log.w("Tidewire", "Could not handle " + kind, e);
        }
    }

    private void keep(String kind, String token, String text, byte[] bytes) {
        int action;
        String id = null;
        switch (kind) {
        case "newEndpoint": action = EventStore.NEW_ENDPOINT; break;
        case "registrationFailed": action = EventStore.REGISTRATION_FAILED; break;
        case "unregistered": action = EventStore.UNREGISTERED; text = null; break;
        case "temporarilyUnavailable": action = EventStore.TEMP_UNAVAILABLE; text = null; break;
        case "message":
            // The text is the id; an empty one is none.
            action = EventStore.MESSAGE;
            id = text == null || text.isEmpty() ? null : text;
            text = null;
            break;
        default: throw new IllegalArgumentException(kind);
        }
        // The model is about order and the queue: every token counts as one
        // the application registered.
        inbox.registered(token, "test-distributor", host);
        inbox.receive(new EventStore.Event(action, token, text, id, bytes, now), Library.NATIVE, host);
    }
}
