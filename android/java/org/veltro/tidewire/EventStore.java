// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.util.Log;

import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Distributor events that no connector could take when they arrived, kept
 * in a folder of the application's private storage ({@link EventFolder})
 * until one does, in arrival order.
 *
 * The store is bounded. Messages are refused (not dropped) once it holds
 * {@link #MAX_EVENTS} events or {@link #MAX_BYTES} bytes, so that they
 * stay unacknowledged and a distributor may send them again. The other
 * events (endpoints, failures, unregistrations) are small and rare, and a
 * lost endpoint leaves a connector waiting, so they may use a reserve beyond
 * those limits, and when that is used up too, each new one replaces the
 * oldest of its kind. Events older than {@link #MAX_AGE_MILLIS} are dropped:
 * a connector that claims its token delivers the token's events when it
 * starts, so what stays that long belongs to a token that no connector
 * claims any more.
 *
 * A message that the distributor sends again is stored once: the store
 * knows the ids of the messages it holds, and of those it stored or
 * delivered lately in this process.
 *
 * Two processes of the application use one store: the main process stores
 * what arrives, and either of them delivers. Every call is made under the
 * store's {@link #lock() lock}, which excludes threads and processes alike
 * (a call without it throws IllegalStateException), and looks at the folder
 * afresh, so that events that another process added or delivered count.
 * What is being delivered is recorded in {@link DeliveryClaims}, so that one
 * consumer delivers each event.
 *
 * Plain java.io and java.nio: the same class keeps events on a desktop JVM.
 * Log lines never carry a token, an endpoint or message content.
 */
final class EventStore {
    private static final String TAG = "Tidewire";

    static final int NEW_ENDPOINT = 1;
    static final int REGISTRATION_FAILED = 2;
    static final int UNREGISTERED = 3;
    static final int MESSAGE = 4;
    static final int TEMP_UNAVAILABLE = 5;

    /**
     * Messages are refused beyond this count: several days of a busy chat
     * while the application cannot run.
     */
    static final int MAX_EVENTS = 512;
    /** Messages are refused beyond this size on disk: about 500 messages of the largest size (4096 bytes). */
    static final long MAX_BYTES = 2L * 1024 * 1024;
    /** Room that only the other events may use. */
    static final int RESERVE_EVENTS = 64;
    static final long RESERVE_BYTES = 256L * 1024;
    /** Four days: a long weekend without the application, and then some. */
    static final long MAX_AGE_MILLIS = 4L * 24 * 60 * 60 * 1000;
    /** Recent message ids remembered per token, and tokens remembered. */
    static final int RECENT_IDS = 64;
    static final int RECENT_TOKENS = 16;

    /** The names of the lock file and the claims' folder in the store's folder. */
    static final String LOCK_FILE = "lock";
    static final String CLAIMS_FOLDER = "claims";

    /** An event as the distributor sent it, and when it arrived. */
    static final class Event {
        final int action;
        final String token;
        final String text; // endpoint or failure reason; null for the others
        final String id; // MESSAGE_ACK id; null when there is none
        final byte[] bytes; // the message; null for the others
        final long time; // arrival, in milliseconds since the epoch

        Event(int action, String token, String text, String id, byte[] bytes, long time) {
            this.action = action;
            this.token = token;
            this.text = text;
            this.id = id;
            this.bytes = bytes;
            this.time = time;
        }

        boolean isMessage() {
            return action == MESSAGE;
        }

        String actionName() {
            return EventStore.actionName(action);
        }
    }

    /** What the store knows of a stored event without reading its file again. */
    static final class Entry {
        final long sequence;
        final int action;
        final String token;
        final String id;
        final long time;
        final long size;
        final int crc; // of the file, to find copies
        // The event itself when this process wrote it: a stored file never
        // changes, so it need not be read back.
        Event written;
        // The batch file that holds it (its name's number); -1: a file of its own.
        long batch = -1;
        // Written, but not durable yet: not for delivery in this process.
        boolean pending;

        Entry(long sequence, Event event, long size, int crc) {
            this.sequence = sequence;
            this.action = event.action;
            this.token = event.token;
            this.id = event.id;
            this.time = event.time;
            this.size = size;
            this.crc = crc;
        }
    }

    interface Clock {
        long now();
    }

    /** Which tokens this application has registered: what the registration record answers. */
    interface Tokens {
        boolean contains(String token);
    }

    /** The bounds of a store; {@link #DEFAULT} but in tests. */
    static final class Limits {
        static final Limits DEFAULT = new Limits(MAX_EVENTS, MAX_BYTES, RESERVE_EVENTS, RESERVE_BYTES, MAX_AGE_MILLIS);

        final int events;
        final long bytes;
        final int reserveEvents;
        final long reserveBytes;
        final long maxAgeMillis;

        Limits(int events, long bytes, int reserveEvents, long reserveBytes, long maxAgeMillis) {
            this.events = events;
            this.bytes = bytes;
            this.reserveEvents = reserveEvents;
            this.reserveBytes = reserveBytes;
            this.maxAgeMillis = maxAgeMillis;
        }
    }

    enum Result {
        STORED,
        /** This message is stored already, or was lately: not stored again. */
        DUPLICATE,
        /** No room: the event was not stored. */
        FULL,
        /** It could not be written. */
        FAILED,
    }

    private final EventFolder folder;
    private final Clock clock;
    private final Limits limits;
    private final StoreLock lock;
    private final DeliveryClaims claims;
    private Set<Long> othersInDelivery = new HashSet<>();
    private Entry lastStored;
    // The lock file's count of changes when this process last looked at the
    // folder and the claims, or made the last change itself; -1: look.
    private long seen = -1;
    private boolean oldFilesRemoved;
    // No stored event arrived before this time, as far as this process
    // knows; Long.MIN_VALUE: look.
    private long oldestTime = Long.MIN_VALUE;
    // Message ids stored or delivered lately, by token: true once delivered.
    private final Map<String, Map<String, Boolean>> recent = new LinkedHashMap<String, Map<String, Boolean>>(16, 0.75f,
            true) {
        private static final long serialVersionUID = 1L;

        @Override
        protected boolean removeEldestEntry(Map.Entry<String, Map<String, Boolean>> eldest) {
            return size() > RECENT_TOKENS;
        }
    };

    EventStore(File directory, Clock clock, Limits limits) {
        this.folder = new EventFolder(directory);
        this.clock = clock;
        this.limits = limits;
        this.lock = StoreLock.of(new File(directory, LOCK_FILE));
        this.claims = new DeliveryClaims(new File(directory, CLAIMS_FOLDER));
        // A log that a live process may still append to stays, even with
        // all its events gone: the claims tell which.
        folder.setAppenders(new EventFolder.Appenders() {
            @Override
            public boolean elsewhere(long name) {
                return othersInDelivery.contains(DeliveryClaims.appending(name));
            }

            @Override
            public boolean appending(long name, boolean on) {
                long mark = DeliveryClaims.appending(name);
                if (on) {
                    return claims.add(java.util.Collections.singleton(mark));
                }
                claims.remove(mark);
                return true;
            }
        });
    }

    File directory() {
        return folder.directory();
    }

    /**
     * Takes the lock between this process's threads and the application's
     * other process; throws {@link StoreLock.Unavailable} (nothing held)
     * when the other process cannot be excluded.
     */
    void lock() {
        lock.lock();
    }

    void unlock() {
        lock.unlock();
    }

    /**
     * Takes only the lock between this process's threads: enough for
     * {@link #finish} of a staging that is {@link Staging#durable durable},
     * which changes this process's view and no file. Released by {@link #unlock}.
     */
    void lockThreads() {
        lock.lockThreads();
    }

    StoreLock storeLock() {
        return lock;
    }

    /**
     * Closes what this store keeps open: its logs take no more records, and
     * its claims go (what it was delivering is free again: at least once).
     */
    void close() {
        try {
            lock();
        } catch (StoreLock.Unavailable e) {
            return; // nothing of it can be changed without the lock
        }
        try {
            folder.close();
            claims.giveUp();
            changed();
        } finally {
            unlock();
        }
        lock.closeIfIdle();
    }

    // Every call below looks at or changes what the other process shares.
    private void requireLock() {
        if (!lock.isHeldByCurrentThread()) {
            throw new IllegalStateException("The event store is used without its lock");
        }
    }

    static String actionName(int action) {
        switch (action) {
        case NEW_ENDPOINT:
            return "NEW_ENDPOINT";
        case REGISTRATION_FAILED:
            return "REGISTRATION_FAILED";
        case UNREGISTERED:
            return "UNREGISTERED";
        case MESSAGE:
            return "MESSAGE";
        case TEMP_UNAVAILABLE:
            return "TEMP_UNAVAILABLE";
        default:
            return "an event";
        }
    }

    /** The entry of the event that the last {@link #add} stored. */
    Entry lastStored() {
        return lastStored;
    }

    /** Whether an event's file is still in the store: it has not been delivered yet. */
    boolean isStored(Entry entry) {
        requireLock();
        if (entry.batch >= 0) {
            load(); // another process may have delivered the batch
        }
        return folder.exists(entry);
    }

    /**
     * Keeps the event, unless it is a message that is stored already or
     * there is no room; without shares between tokens.
     */
    Result add(Event event) {
        return add(event, true, false);
    }

    /**
     * The same; {@code live}: a connector that runs has claimed the event's
     * token, and takes it at once. Messages of tokens without one leave
     * room for those that have one ({@link #liveRoom}), and each of them
     * gets a fair share of the rest: one token whose connector does not run
     * cannot refuse everyone's messages.
     */
    Result add(Event event, boolean live) {
        return add(event, live, true);
    }

    private Result add(Event event, boolean live, boolean shared) {
        requireLock();
        lastStored = null;
        load();
        dropExpired(null);
        if (event.isMessage() && event.id != null && isRepeat(event.token, event.id)) {
            return Result.DUPLICATE;
        }
        byte[] encoded;
        try {
            encoded = EventFormat.encode(event);
        } catch (IOException | IllegalArgumentException e) {
            Log.w(TAG, "Cannot keep " + event.actionName() + ": " + e.getMessage());
            return Result.FAILED;
        }
        long size = encoded.length;
        List<Entry> entries = folder.entries();
        if (event.isMessage()) {
            if (entries.size() + 1 > limits.events || folder.bytes() + size > limits.bytes) {
                return Result.FULL;
            }
            if (shared && !live && !withinShare(event.token, size)) {
                return Result.FULL;
            }
        } else {
            while (entries.size() + 1 > limits.events + limits.reserveEvents
                    || folder.bytes() + size > limits.bytes + limits.reserveBytes) {
                Entry oldest = oldestOtherThanMessage();
                if (oldest == null) {
                    return Result.FULL;
                }
                Log.w(TAG, "Event store full: dropping a stored " + actionName(oldest.action)
                        + " to make room for a newer one");
                delete(oldest);
            }
        }
        Entry entry = folder.write(event, encoded);
        changed(); // a name may have reached the folder even when the write failed
        if (entry == null) {
            return Result.FAILED;
        }
        remember(entry, false);
        oldestTime = Math.min(oldestTime, entry.time);
        lastStored = entry;
        return Result.STORED;
    }

    /**
     * Messages taken together by {@link #stage}: what became of each, and
     * the writes to make durable, outside the lock, before {@link #finish}.
     */
    static final class Staging {
        final Result[] results;
        final Entry[] entries;
        final List<EventFolder.Staged> writes = new ArrayList<>();
        private final List<Integer> firstOfWrite = new ArrayList<>();
        private boolean[] synced;

        Staging(int count) {
            results = new Result[count];
            entries = new Entry[count];
        }

        /** Whether every write was made durable: {@link #finish} then changes no file. */
        boolean durable() {
            if (synced == null) {
                return false;
            }
            for (boolean s : synced) {
                if (!s) {
                    return false;
                }
            }
            return true;
        }

        /**
         * Makes the writes durable: called without the store's lock, so
         * that readers and consumers go on meanwhile. Throws nothing.
         */
        void sync() {
            synced = new boolean[writes.size()];
            for (int i = 0; i < writes.size(); i++) {
                try {
                    writes.get(i).sync();
                    synced[i] = true;
                } catch (IOException | RuntimeException e) {
                    Log.w(TAG, e instanceof DurableFile.FolderNotSynced ? "Cannot sync the event store's folder"
                            : "Cannot write to the event store: " + e.getClass().getName());
                }
            }
        }
    }

    /**
     * Takes several messages at once (group commit): each is checked as
     * {@link #add(Event, boolean)} does, and those that are kept are
     * written, one append to the log of each token, but not yet durable.
     * Under the lock; then {@link Staging#sync} without it, and
     * {@link #finish} under the lock again, or only under this process's
     * when the staging is {@link Staging#durable durable}. {@code live[i]}: a running connector
     * takes {@code messages.get(i)}'s token. Until then the messages count
     * against the bounds and as stored for repeats, but are not delivered
     * by this process.
     */
    Staging stage(List<Event> messages, boolean[] live) {
        requireLock();
        lastStored = null;
        load();
        dropExpired(null);
        Staging staging = new Staging(messages.size());
        Map<String, List<Integer>> byToken = new LinkedHashMap<>();
        for (int i = 0; i < messages.size(); i++) {
            List<Integer> group = byToken.get(messages.get(i).token);
            if (group == null) {
                group = new ArrayList<>();
                byToken.put(messages.get(i).token, group);
            }
            group.add(i);
        }
        for (List<Integer> group : byToken.values()) {
            List<Event> kept = new ArrayList<>();
            List<byte[]> encoded = new ArrayList<>();
            List<Integer> keptIndex = new ArrayList<>();
            Set<String> ids = new HashSet<>();
            long events = 0;
            long bytes = 0;
            for (int i : group) {
                Event event = messages.get(i);
                if (!event.isMessage()) {
                    throw new IllegalArgumentException("only messages are committed together");
                }
                if (event.id != null && (isRepeat(event.token, event.id) || !ids.add(event.id))) {
                    staging.results[i] = Result.DUPLICATE;
                    continue;
                }
                byte[] e;
                try {
                    e = EventFormat.encode(event);
                } catch (IOException | IllegalArgumentException x) {
                    Log.w(TAG, "Cannot keep " + event.actionName() + ": " + x.getMessage());
                    staging.results[i] = Result.FAILED;
                    continue;
                }
                if (folder.entries().size() + events + 1 > limits.events
                        || folder.bytes() + bytes + e.length > limits.bytes
                        || (!live[i] && !withinShare(event.token, events, bytes, e.length))
                        || kept.size() == EventFormat.MAX_BATCH_EVENTS
                        || EventFormat.LOG_HEADER_BYTES + bytes + e.length + 16 * (kept.size() + 1)
                                > EventFormat.MAX_BATCH_BYTES) {
                    staging.results[i] = Result.FULL;
                    continue;
                }
                kept.add(event);
                encoded.add(e);
                keptIndex.add(i);
                events++;
                bytes += e.length;
            }
            if (kept.isEmpty()) {
                continue;
            }
            EventFolder.Staged write = folder.stage(kept, encoded);
            releaseGone();
            changed(); // a name may have reached the folder even when the write failed
            for (int k = 0; k < keptIndex.size(); k++) {
                int i = keptIndex.get(k);
                oldestTime = Math.min(oldestTime, messages.get(i).time);
                staging.results[i] = write == null ? Result.FAILED : Result.STORED;
                staging.entries[i] = write == null ? null : write.entries.get(k);
            }
            if (write != null) {
                staging.writes.add(write);
                staging.firstOfWrite.add(keptIndex.get(0));
            }
        }
        return staging;
    }

    /**
     * After {@link Staging#sync}: what was made durable is stored, and
     * delivered from now on; what was not is dropped and reported FAILED.
     */
    void finish(Staging staging) {
        requireLock();
        for (int w = 0; w < staging.writes.size(); w++) {
            EventFolder.Staged write = staging.writes.get(w);
            boolean ok = staging.synced != null && staging.synced[w];
            if (ok) {
                folder.committed(write);
                for (Entry entry : write.entries) {
                    remember(entry, false);
                }
                continue;
            }
            // Not durable for sure: not stored, and not delivered by this
            // process (another one may have taken it already: at least once).
            for (Entry entry : write.entries) {
                claims.remove(entry.sequence);
            }
            folder.failed(write);
            releaseGone();
            changed();
            for (int i = 0; i < staging.entries.length; i++) {
                if (staging.entries[i] != null && write.entries.contains(staging.entries[i])) {
                    staging.entries[i] = null;
                    staging.results[i] = Result.FAILED;
                }
            }
        }
    }

    /** The part of each bound kept for the messages of tokens whose connector runs. */
    static long liveRoom(long bound) {
        return bound / 8;
    }

    // The room that messages of tokens without a running connector may use,
    // shared evenly between the tokens that have some stored.
    private boolean withinShare(String token, long size) {
        return withinShare(token, 0, 0, size);
    }

    // The same, with {@code pendingEvents} and {@code pendingBytes} of the
    // token's messages about to be written before this one.
    private boolean withinShare(String token, long pendingEvents, long pendingBytes, long size) {
        long events = limits.events - liveRoom(limits.events);
        long bytes = limits.bytes - liveRoom(limits.bytes);
        long[] stored = folder.messagesOf(token);
        long mineEvents = stored[0] + pendingEvents;
        long mineBytes = stored[1] + pendingBytes;
        int tokens = folder.tokensWithMessages() + (stored[0] == 0 ? 1 : 0);
        return folder.entries().size() + pendingEvents + 1 <= events
                && folder.bytes() + pendingBytes + size <= bytes
                && mineEvents + 1 <= Math.max(1, events / tokens) && mineBytes + size <= Math.max(size, bytes / tokens);
    }

    // A message with this id is stored, or was stored or delivered lately.
    private boolean isRepeat(String token, String id) {
        Map<String, Boolean> ids = recent.get(token);
        if (ids != null && ids.containsKey(id)) {
            return true;
        }
        return folder.holdsMessage(token, id);
    }

    private boolean deliveredLately(Entry entry) {
        Map<String, Boolean> ids = entry.id == null ? null : recent.get(entry.token);
        return entry.action == MESSAGE && ids != null && Boolean.TRUE.equals(ids.get(entry.id));
    }

    private void remember(Entry entry, boolean delivered) {
        if (entry.action != MESSAGE || entry.id == null) {
            return;
        }
        Map<String, Boolean> ids = recent.get(entry.token);
        if (ids == null) {
            ids = new LinkedHashMap<>();
            recent.put(entry.token, ids);
        }
        ids.remove(entry.id);
        ids.put(entry.id, delivered);
        for (Iterator<String> it = ids.keySet().iterator(); ids.size() > RECENT_IDS && it.hasNext();) {
            it.next();
            it.remove();
        }
    }

    /**
     * The stored events of {@code token} that no consumer of any process is
     * delivering already, oldest first (only its messages, with
     * {@code messagesOnly}); they count as being delivered until each is
     * {@link #remove removed} or {@link #release released}, or this process
     * dies. The other tokens' events that are too old are dropped on the
     * way, and so are copies of messages that this process delivered lately.
     */
    List<Entry> takeForDelivery(String token, boolean messagesOnly) {
        requireLock();
        load();
        dropExpired(token);
        List<Entry> result = new ArrayList<>();
        Set<Long> taken = new HashSet<>();
        int repeats = 0;
        for (Entry e : new ArrayList<>(folder.entriesOf(token))) {
            if (token.equals(e.token) && e.pending) {
                break; // in order: what follows waits for it
            }
            if (token.equals(e.token) && !inDelivery(e.sequence) && (!messagesOnly || e.action == MESSAGE)) {
                if (deliveredLately(e)) {
                    ++repeats;
                    delete(e);
                    continue;
                }
                result.add(e);
                taken.add(e.sequence);
            }
        }
        if (repeats > 0) {
            Log.i(TAG, "Dropping a stored MESSAGE that was delivered already");
            settleBatches();
        }
        if (!taken.isEmpty()) {
            boolean claimed = claims.add(taken);
            changed();
            if (!claimed) {
                Log.w(TAG, "Cannot record which stored events are being delivered: delivering them later");
                return new ArrayList<>();
            }
        }
        return result;
    }

    List<Entry> takeForDelivery(String token) {
        return takeForDelivery(token, false);
    }

    private boolean inDelivery(long sequence) {
        return claims.mine().contains(sequence) || othersInDelivery.contains(sequence);
    }

    /**
     * The event of an entry; null, and dropped, when it cannot be read;
     * null too when another process has taken it from the store meanwhile.
     */
    Event read(Entry entry) {
        requireLock();
        // Nothing changed since this process last looked: what it wrote is
        // still there as it wrote it.
        long count = lock.changes();
        Event event = folder.read(entry, count >= 0 && count == seen);
        if (event == null) {
            // Another process may have delivered it and taken its file
            // away since this one looked (and died before it could say
            // so): then it is not this one's to drop.
            seen = -1;
            load();
            if (!folder.holds(entry)) {
                if (claims.remove(entry.sequence)) {
                    changed();
                }
                return null;
            }
            event = folder.read(entry, false);
        }
        if (event == null) {
            Log.w(TAG, "Dropping a stored " + actionName(entry.action) + " that cannot be read any more");
            delete(entry);
        }
        return event;
    }

    /** Removes a delivered event: its file goes, or its log lists it as gone. */
    void remove(Entry entry) {
        requireLock();
        remember(entry, true);
        delete(entry, true);
    }

    /** Gives an entry back undelivered, for a later delivery. */
    void release(Entry entry) {
        requireLock();
        if (claims.remove(entry.sequence)) {
            changed();
        }
        if (entry.batch >= 0) {
            settleBatches();
        }
    }

    // A batch file keeps the events that went from it until it goes as a
    // whole (and this process its claims on them, so that no other
    // delivers them again); once none of its events is being delivered,
    // it is written again without them.
    private void settleBatches() {
        for (EventFolder.Batch batch : folder.dirtyBatches()) {
            boolean busy = false;
            for (Entry e : batch.members) {
                busy |= e.pending || inDelivery(e.sequence);
            }
            if (busy) {
                continue;
            }
            List<Long> gone = folder.rewrite(batch);
            if (gone != null) {
                for (long sequence : gone) {
                    claims.remove(sequence);
                }
                changed();
            }
        }
    }

    /**
     * Drops the stored events of tokens that are no longer registered (the
     * registration ended, failed, or moved to another distributor): no
     * connector will claim them. Called when the registrations change.
     */
    void keepOnly(Tokens registered) {
        requireLock();
        load();
        int dropped = 0;
        for (Entry e : new ArrayList<>(folder.entries())) {
            if (!registered.contains(e.token) && !inDelivery(e.sequence)) {
                delete(e);
                dropped++;
            }
        }
        if (dropped > 0) {
            Log.i(TAG, "Dropping " + (dropped == 1 ? "a stored event" : dropped + " stored events")
                    + " of tokens no longer registered");
            settleBatches();
        }
    }

    /** Stored events, oldest first, for tests and diagnostics. */
    List<Entry> entries() {
        requireLock();
        load();
        return new ArrayList<>(folder.entries());
    }

    int size() {
        requireLock();
        load();
        return folder.entries().size();
    }

    long bytes() {
        requireLock();
        load();
        return folder.bytes();
    }

    // Brings what this process knows up to date with the folder and the
    // claims, which the other process may have changed: only when the count
    // of changes in the lock file says so, so that a call costs the same
    // however many events wait.
    private void load() {
        long count = lock.changes();
        if (count >= 0 && count == seen) {
            // A consumer that dies changes nothing: while another process
            // has events in delivery, whether it lives is asked each time.
            if (!othersInDelivery.isEmpty()) {
                othersInDelivery = claims.others();
            }
            return;
        }
        if (seen == -1 && !oldFilesRemoved) {
            removeOldFiles();
        }
        othersInDelivery = claims.others();
        folder.refresh();
        folder.numberFrom(lock.numbers());
        releaseGone();
        oldestTime = Long.MIN_VALUE;
        seen = count;
    }

    // The claims on events whose file the folder deleted on its own may go.
    private void releaseGone() {
        claims.removeAll(folder.drainGone());
    }

    // The previous version kept the lock file and the claims beside the
    // store's folder, in a folder shared with other files: they go once
    // (no process of that version runs beside this one).
    private void removeOldFiles() {
        oldFilesRemoved = true;
        File parent = directory().getAbsoluteFile().getParentFile();
        if (parent == null) {
            return;
        }
        String name = directory().getName();
        new File(parent, name + ".lock").delete();
        File oldClaims = new File(parent, name + "-claims");
        String[] names = oldClaims.list();
        if (names != null) {
            for (String n : names) {
                if (n.endsWith(".claims")) {
                    new File(oldClaims, n).delete();
                }
            }
            oldClaims.delete();
        }
    }

    // After this process changed the folder or its claims: the other process
    // looks again, this one need not.
    private void changed() {
        seen = lock.changed(seen, folder.numbersFrom(lock.numbers()));
    }

    private Entry oldestOtherThanMessage() {
        // Never a message: batches hold only messages.
        for (Entry e : folder.entries()) {
            if (e.action != MESSAGE && !inDelivery(e.sequence)) {
                return e;
            }
        }
        return null;
    }

    private void dropExpired(String claimedToken) {
        long now = clock.now();
        if (oldestTime != Long.MIN_VALUE && now - oldestTime <= limits.maxAgeMillis) {
            return; // none is older than the oldest
        }
        boolean dropped = false;
        oldestTime = Long.MAX_VALUE;
        for (Entry e : new ArrayList<>(folder.entries())) {
            // A clock set back makes events look younger, never older.
            if (now - e.time <= limits.maxAgeMillis || e.token.equals(claimedToken) || inDelivery(e.sequence)
                    || e.pending) {
                oldestTime = Math.min(oldestTime, e.time);
                continue;
            }
            Log.w(TAG, "Dropping a stored " + actionName(e.action) + " older than "
                    + limits.maxAgeMillis / (60 * 60 * 1000) + " hours: no connector claimed its token");
            delete(e);
            dropped = true;
        }
        if (dropped) {
            settleBatches();
        }
    }

    private void delete(Entry entry) {
        delete(entry, false);
    }

    private void delete(Entry entry, boolean delivered) {
        if (entry.batch < 0) {
            claims.remove(entry.sequence);
        }
        claims.removeAll(folder.delete(entry, delivered));
        changed();
    }
}
