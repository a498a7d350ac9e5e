// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.util.Log;

import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.Iterator;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * The event store's folder and what it knows of the files in it: one file
 * per event, named by its place in the arrival order
 * ({@code %016x.event}), each written whole or not at all by
 * {@link DurableFile}. The folder also holds the store's lock file and the
 * folder of delivery claims; anything else in it is left alone and decides
 * nothing.
 *
 * A process that dies while it writes leaves at most a temporary file,
 * which the next look at the folder deletes (writers hold the store's
 * lock). A file that does not read back exactly as written is dropped with
 * a log line; a copy of a file under another name holds the same event,
 * arrival time and all, and is dropped, so that the event is delivered
 * once.
 *
 * Not thread-safe: the store calls it under its lock.
 */
final class EventFolder {
    private static final String TAG = "Tidewire";
    private static final String SUFFIX = ".event";
    // What DurableFile writes an event under before its rename, and what
    // the previous version did.
    private static final String TEMPORARY_SUFFIX = SUFFIX + DurableFile.TEMPORARY_SUFFIX;
    private static final String OLD_TEMPORARY_SUFFIX = ".tmp";
    // Several messages of one token committed together: named by the first
    // one's number, holding each one's number (EventFormat.encodeBatch).
    private static final String BATCH_SUFFIX = ".batch";
    private static final String BATCH_TEMPORARY_SUFFIX = BATCH_SUFFIX + DurableFile.TEMPORARY_SUFFIX;
    // Beside a batch, the numbers of its events delivered so far (never
    // synced: a process that dies leaves them; a power cut may lose some,
    // which are delivered again). Each as the number and its complement, so
    // that what was not written whole counts for nothing.
    private static final String DONE_SUFFIX = ".done";
    private static final int NAME_DIGITS = 16;

    private final File directory;
    private final List<EventStore.Entry> entries = new ArrayList<>(); // in arrival order
    private final Map<Long, EventStore.Entry> known = new HashMap<>();
    private final Map<Integer, List<Long>> checksums = new HashMap<>(); // of the entries, by CRC
    private final Map<String, Integer> messageIds = new HashMap<>(); // of the stored messages, by token and id
    private final Map<String, long[]> perToken = new HashMap<>(); // stored messages of a token: count, bytes
    private final Set<Long> unreadable = new HashSet<>(); // files that could not be deleted
    private final Set<String> stuck = new HashSet<>(); // unfinished writes that cannot be deleted, told once
    private final Map<Long, Batch> batches = new HashMap<>(); // by the name's number
    private final Set<Long> unreadableBatches = new HashSet<>();
    private long bytes;
    private long nextSequence; // -1: an event holds the last name there is
    private boolean prepared;

    EventFolder(File directory) {
        this.directory = directory;
    }

    /**
     * A batch file. Its events go one by one (delivered, dropped), and the
     * file once all have gone; until then a process that starts, or
     * another one, finds them all in it. What went for another reason than
     * a delivery is written out of it ({@link #rewrite}) once none of it is
     * being delivered.
     */
    static final class Batch {
        long name;
        final List<EventStore.Entry> members = new ArrayList<>(); // those that have not gone
        final List<Long> sequences = new ArrayList<>(); // of every event the file holds
        boolean dirty; // events went that the file holds, and not by delivery
        DurableFile.Handle done; // its list of delivered events, once this process wrote to it

        Batch(long name) {
            this.name = name;
        }
    }

    // Records that an event of a batch was delivered: the next process to
    // read the batch leaves it out.
    private void markDone(Batch batch, long sequence) {
        try {
            if (batch.done == null) {
                batch.done = DurableFile.openOrCreate(file(batch.name, DONE_SUFFIX));
            }
            java.nio.ByteBuffer record = java.nio.ByteBuffer.allocate(16).putLong(sequence).putLong(~sequence);
            record.flip();
            long at = batch.done.writer.size() / 16 * 16; // after the last whole record
            while (record.hasRemaining()) {
                at += batch.done.writer.write(record, at);
            }
        } catch (IOException | RuntimeException e) {
            // Delivered again if this process dies before the batch goes (at least once).
            closeDone(batch);
        }
    }

    private static void closeDone(Batch batch) {
        if (batch.done != null) {
            try {
                batch.done.close();
            } catch (IOException e) {
                // Closed either way.
            }
            batch.done = null;
        }
    }

    // The events of a batch that a process recorded as delivered.
    private Set<Long> doneOf(long name) {
        Set<Long> done = new HashSet<>();
        File file = file(name, DONE_SUFFIX);
        if (!file.isFile()) {
            return done;
        }
        try (DurableFile.Handle h = DurableFile.open(file)) {
            long size = Math.min(h.reader.size(), 16L * EventFormat.MAX_BATCH_EVENTS) / 16 * 16;
            java.nio.ByteBuffer buffer = java.nio.ByteBuffer.allocate((int) size);
            while (buffer.hasRemaining() && h.reader.read(buffer, buffer.position()) > 0) {
                // read on
            }
            buffer.flip();
            while (buffer.remaining() >= 16) {
                long sequence = buffer.getLong();
                if (buffer.getLong() == ~sequence) {
                    done.add(sequence);
                }
            }
        } catch (IOException | RuntimeException e) {
            // Unreadable: nothing recorded as delivered.
        }
        return done;
    }

    // A batch file goes, and with it its list of delivered events.
    private void deleteBatchFile(Batch batch, long name) {
        closeDone(batch);
        deleteFile(file(name, BATCH_SUFFIX));
        file(name, DONE_SUFFIX).delete();
    }

    /** A write whose syncs are still to be made: what {@link #stage} returns. */
    static final class Staged {
        final List<EventStore.Entry> entries;
        final DurableFile.Placed placed;
        final File file;

        Staged(List<EventStore.Entry> entries, DurableFile.Placed placed, File file) {
            this.entries = entries;
            this.placed = placed;
            this.file = file;
        }
    }

    File directory() {
        return directory;
    }

    /**
     * Makes the folder, for this application's user alone (tokens are
     * credentials): its permissions are set once per process.
     */
    boolean prepare() {
        if (prepared && directory.isDirectory()) {
            return true;
        }
        if (!directory.isDirectory() && !directory.mkdirs()) {
            return false;
        }
        ownerOnly(directory, true);
        prepared = true;
        return true;
    }

    /** The events, oldest first, as of the last {@link #refresh}: the store's own list. */
    List<EventStore.Entry> entries() {
        return entries;
    }

    long bytes() {
        return bytes;
    }

    /** Whether a message of {@code token} with {@code id} is stored. */
    boolean holdsMessage(String token, String id) {
        return messageIds.containsKey(messageKey(token, id));
    }

    /** The number and bytes of the messages of {@code token} stored. */
    long[] messagesOf(String token) {
        long[] counts = perToken.get(token);
        return counts == null ? new long[2] : counts;
    }

    /** How many tokens have messages stored. */
    int tokensWithMessages() {
        return perToken.size();
    }

    private void count(EventStore.Entry entry, int sign) {
        if (entry.action != EventStore.MESSAGE) {
            return;
        }
        long[] counts = perToken.get(entry.token);
        if (counts == null) {
            counts = new long[2];
            perToken.put(entry.token, counts);
        }
        counts[0] += sign;
        counts[1] += sign * entry.size;
        if (counts[0] <= 0) {
            perToken.remove(entry.token);
        }
    }

    private static String messageKey(String token, String id) {
        return token.length() + ":" + token + id;
    }

    private void index(EventStore.Entry entry) {
        entries.add(entry);
        known.put(entry.sequence, entry);
        checksum(entry.crc).add(entry.sequence);
        bytes += entry.size;
        count(entry, 1);
        if (entry.action == EventStore.MESSAGE && entry.id != null) {
            String key = messageKey(entry.token, entry.id);
            Integer n = messageIds.get(key);
            messageIds.put(key, n == null ? 1 : n + 1);
        }
    }

    /** Whether an event's file is still in the folder. */
    boolean exists(EventStore.Entry entry) {
        if (entry.batch < 0) {
            return file(entry.sequence, SUFFIX).exists();
        }
        EventStore.Entry current = known.get(entry.sequence);
        return current != null && file(current.batch, BATCH_SUFFIX).exists();
    }

    /** The batch that holds an entry; null for an event in a file of its own. */
    Batch batchOf(EventStore.Entry entry) {
        EventStore.Entry current = known.get(entry.sequence);
        return current == null || current.batch < 0 ? null : batches.get(current.batch);
    }

    /** The event of an entry; null when its file cannot be read. */
    EventStore.Event read(EventStore.Entry entry) {
        if (entry.batch >= 0) {
            EventStore.Entry current = known.get(entry.sequence);
            if (current == null) {
                return null;
            }
            File file = file(current.batch, BATCH_SUFFIX);
            if (entry.written != null && file.isFile()) {
                return entry.written;
            }
            List<EventFormat.Part> parts = EventFormat.decodeBatch(EventFormat.readBatchBytes(file));
            for (EventFormat.Part part : parts == null ? new ArrayList<EventFormat.Part>() : parts) {
                if (part.sequence == entry.sequence) {
                    return EventFormat.decode(part.encoded);
                }
            }
            return null;
        }
        File file = file(entry.sequence, SUFFIX);
        if (entry.written != null && file.isFile()) {
            return entry.written;
        }
        return EventFormat.readFile(file);
    }

    /**
     * Writes an event under the next free name, durably; its entry, or null
     * (logged) when it is not on disk.
     */
    EventStore.Entry write(EventStore.Event event, byte[] encoded) {
        if (nextSequence < 0 && entries.isEmpty()) {
            // Whatever held the last name is gone: count from the start again.
            nextSequence = 0;
            refresh();
        }
        if (nextSequence < 0) {
            // A name before the others' would put the event before them.
            Log.w(TAG, "Cannot keep " + event.actionName() + ": the event store has no file name left");
            return null;
        }
        long sequence = nextSequence;
        // Something that is not an event of ours (a folder, a file that
        // could not be deleted) keeps its name, but decides nothing: the
        // new event takes the next free name after it.
        while (file(sequence, SUFFIX).exists() || file(sequence, TEMPORARY_SUFFIX).exists()) {
            if (sequence == Long.MAX_VALUE) {
                Log.w(TAG, "Cannot keep " + event.actionName() + ": the event store has no file name left");
                return null;
            }
            sequence++;
        }
        nextSequence = sequence == Long.MAX_VALUE ? -1 : sequence + 1;
        if (!prepare()) {
            Log.w(TAG, "Cannot create the event store");
            return null;
        }
        File target = file(sequence, SUFFIX);
        try {
            DurableFile.write(target, encoded);
        } catch (IOException | RuntimeException e) {
            // Not on disk for sure: not stored (a name that did reach the
            // folder must not deliver what is reported lost).
            Log.w(TAG, e instanceof DurableFile.FolderNotSynced ? "Cannot sync the event store's folder"
                    : "Cannot write to the event store: " + e.getClass().getName());
            deleteFile(target);
            return null;
        }
        EventStore.Entry entry = new EventStore.Entry(sequence, event, encoded.length, EventFormat.crcOf(encoded));
        entry.written = event;
        index(entry);
        return entry;
    }

    /**
     * Writes events under the next free numbers, one file for them all (a
     * batch when there are several, all of one token), and gives the file
     * its name without syncing it: {@link Staged#placed}'s sync() makes it
     * durable, then {@link #committed} or {@link #failed}. Its entries are
     * listed and counted from now on, marked pending; null (logged) when it
     * could not be written.
     */
    Staged stage(List<EventStore.Event> events, List<byte[]> encoded) {
        int count = events.size();
        long first = nextSequence;
        if (first < 0 && entries.isEmpty()) {
            nextSequence = 0;
            refresh();
            first = nextSequence;
        }
        // Something in the way (a folder, a file that could not be
        // deleted) keeps its name: the events take the free numbers after it.
        for (long s = first; first >= 0 && s < first + count; s++) {
            if (first > Long.MAX_VALUE - count) {
                first = -1;
            } else if (file(s, SUFFIX).exists() || file(s, TEMPORARY_SUFFIX).exists()
                    || file(s, BATCH_SUFFIX).exists() || file(s, BATCH_TEMPORARY_SUFFIX).exists()) {
                first = s + 1;
            }
        }
        if (first < 0 || first > Long.MAX_VALUE - count) {
            Log.w(TAG, "Cannot keep " + events.size() + " events: the event store has no file name left");
            return null;
        }
        nextSequence = first + count == Long.MAX_VALUE ? -1 : first + count;
        if (!prepare()) {
            Log.w(TAG, "Cannot create the event store");
            return null;
        }
        byte[] content;
        File target;
        if (count == 1) {
            content = encoded.get(0);
            target = file(first, SUFFIX);
        } else {
            List<EventFormat.Part> parts = new ArrayList<>();
            for (int i = 0; i < count; i++) {
                parts.add(new EventFormat.Part(first + i, encoded.get(i)));
            }
            content = EventFormat.encodeBatch(parts);
            target = file(first, BATCH_SUFFIX);
        }
        DurableFile.Placed placed;
        try {
            placed = DurableFile.place(target, content);
        } catch (IOException | RuntimeException e) {
            Log.w(TAG, "Cannot write to the event store: " + e.getClass().getName());
            return null;
        }
        List<EventStore.Entry> staged = new ArrayList<>();
        Batch batch = count == 1 ? null : new Batch(first);
        for (int i = 0; i < count; i++) {
            byte[] bytes = encoded.get(i);
            EventStore.Entry entry = new EventStore.Entry(first + i, events.get(i), bytes.length,
                    EventFormat.crcOf(bytes));
            entry.written = events.get(i);
            entry.pending = true;
            if (batch != null) {
                entry.batch = first;
                batch.members.add(entry);
                batch.sequences.add(entry.sequence);
            }
            index(entry);
            staged.add(entry);
        }
        if (batch != null) {
            batches.put(first, batch);
        }
        return new Staged(staged, placed, target);
    }

    /** The staged events are durable: for delivery now. */
    void committed(Staged staged) {
        for (EventStore.Entry e : staged.entries) {
            e.pending = false;
        }
    }

    /** The staged events could not be made durable: they were never stored. */
    void failed(Staged staged) {
        staged.placed.close();
        for (EventStore.Entry e : staged.entries) {
            if (entries.remove(e)) {
                forget(e);
            }
        }
        if (staged.entries.size() > 1) {
            Batch batch = batches.remove(staged.entries.get(0).batch);
            if (batch != null) {
                closeDone(batch);
            }
        }
        deleteFile(staged.file);
    }

    /**
     * Deletes an event, and its file unless it is a batch that holds
     * others; the numbers of the events whose file went (their claims may
     * go). {@code delivered}: the event went by delivery.
     */
    List<Long> delete(EventStore.Entry entry, boolean delivered) {
        List<Long> gone = new ArrayList<>();
        EventStore.Entry current = known.get(entry.sequence);
        if (entry.batch < 0 || current == null || current.batch < 0) {
            if (entries.remove(entry)) {
                forget(entry);
            }
            deleteFile(file(entry.sequence, SUFFIX));
            gone.add(entry.sequence);
            return gone;
        }
        Batch batch = batches.get(current.batch);
        if (entries.remove(current)) {
            forget(current);
        }
        if (batch == null) {
            return gone;
        }
        batch.members.remove(current);
        if (!delivered) {
            batch.dirty = true;
        }
        if (batch.members.isEmpty()) {
            batches.remove(batch.name);
            deleteBatchFile(batch, batch.name);
            gone.addAll(batch.sequences);
        } else if (delivered) {
            markDone(batch, current.sequence);
        }
        return gone;
    }

    /** Deletes an event's file and forgets it. */
    void delete(EventStore.Entry entry) {
        delete(entry, false);
    }

    /** The batches that hold events that went, and not by delivery. */
    List<Batch> dirtyBatches() {
        List<Batch> result = new ArrayList<>();
        for (Batch b : batches.values()) {
            if (b.dirty || b.members.size() < b.sequences.size()) {
                result.add(b);
            }
        }
        return result;
    }

    /**
     * Writes a batch again with only the events that have not gone,
     * durably, named by the first of them; the numbers of those that went
     * (their claims may go), or null when it could not be written.
     */
    List<Long> rewrite(Batch batch) {
        if (batch.members.isEmpty()) {
            return new ArrayList<>();
        }
        List<EventFormat.Part> parts = new ArrayList<>();
        List<EventFormat.Part> stored = EventFormat.decodeBatch(
                EventFormat.readBatchBytes(file(batch.name, BATCH_SUFFIX)));
        if (stored == null) {
            return null;
        }
        Set<Long> keep = new HashSet<>();
        for (EventStore.Entry e : batch.members) {
            keep.add(e.sequence);
        }
        for (EventFormat.Part part : stored) {
            if (keep.contains(part.sequence)) {
                parts.add(part);
            }
        }
        long name = batch.members.get(0).sequence;
        try {
            DurableFile.write(file(name, BATCH_SUFFIX), EventFormat.encodeBatch(parts));
        } catch (IOException | RuntimeException e) {
            Log.w(TAG, "Cannot write to the event store: " + e.getClass().getName());
            return null;
        }
        // A crash before this delete leaves both: the later name, which is
        // one of the first's numbers, wins when the folder is read.
        if (name != batch.name) {
            deleteBatchFile(batch, batch.name);
        } else {
            closeDone(batch);
            file(name, DONE_SUFFIX).delete();
        }
        List<Long> gone = new ArrayList<>(batch.sequences);
        gone.removeAll(keep);
        batches.remove(batch.name);
        batch.name = name;
        batch.sequences.clear();
        batch.sequences.addAll(keep);
        java.util.Collections.sort(batch.sequences);
        batch.dirty = false;
        for (EventStore.Entry e : batch.members) {
            e.batch = name;
        }
        batches.put(name, batch);
        return gone;
    }

    // An entry that left the list.
    private void forget(EventStore.Entry entry) {
        bytes -= entry.size;
        known.remove(entry.sequence);
        count(entry, -1);
        if (entry.action == EventStore.MESSAGE && entry.id != null) {
            String key = messageKey(entry.token, entry.id);
            Integer n = messageIds.get(key);
            if (n == null || n <= 1) {
                messageIds.remove(key);
            } else {
                messageIds.put(key, n - 1);
            }
        }
        List<Long> same = checksums.get(entry.crc);
        if (same != null) {
            same.remove(entry.sequence);
            if (same.isEmpty()) {
                checksums.remove(entry.crc);
            }
        }
    }

    private List<Long> checksum(int crc) {
        List<Long> same = checksums.get(crc);
        if (same == null) {
            same = new ArrayList<>();
            checksums.put(crc, same);
        }
        return same;
    }

    private static void deleteFile(File file) {
        if (!file.delete() && file.exists()) {
            Log.w(TAG, "Cannot delete " + file.getName() + " in the event store");
        }
    }

    // Brings the list up to date with the folder, which the application's
    // other process may have changed since the last call: events it added
    // are read, events it delivered or dropped are forgotten. Files once
    // read are not read again (a stored file never changes); files that
    // could be neither read nor deleted are not tried again.
    void refresh() {
        String[] names = directory.list();
        if (names == null) {
            names = new String[0]; // not there yet: made by the first write
        }
        Set<Long> present = new HashSet<>();
        Set<Long> presentBatches = new HashSet<>();
        List<Long> fresh = new ArrayList<>();
        List<Long> freshBatches = new ArrayList<>();
        List<Long> doneLists = new ArrayList<>();
        // What is dropped or left is counted and told once: a folder full
        // of junk must not flood the log. What is not an event of ours
        // never decides the next name.
        int unfinished = 0;
        int unreadableCount = 0;
        int copies = 0;
        int undeletable = 0;
        String firstUndeletable = null;
        for (String name : names) {
            long temporary = sequence(name, TEMPORARY_SUFFIX);
            if (temporary < 0) {
                temporary = sequence(name, OLD_TEMPORARY_SUFFIX);
            }
            if (temporary < 0) {
                temporary = sequence(name, BATCH_TEMPORARY_SUFFIX);
            }
            if (temporary >= 0) {
                if (stuck.contains(name)) {
                    continue;
                }
                // Writers hold the lock: this one died while it wrote.
                ++unfinished;
                File file = new File(directory, name);
                if (!file.delete() && file.exists()) {
                    stuck.add(name);
                    if (undeletable++ == 0) {
                        firstUndeletable = name;
                    }
                }
                continue;
            }
            long doneList = sequence(name, DONE_SUFFIX);
            if (doneList >= 0) {
                doneLists.add(doneList);
                continue;
            }
            long batchName = sequence(name, BATCH_SUFFIX);
            if (batchName >= 0) {
                presentBatches.add(batchName);
                taken(batchName);
                if (!batches.containsKey(batchName) && !unreadableBatches.contains(batchName)) {
                    freshBatches.add(batchName);
                }
                continue;
            }
            long sequence = sequence(name, SUFFIX);
            if (sequence >= 0) {
                present.add(sequence);
                if (known.containsKey(sequence)) {
                    taken(sequence);
                } else if (!unreadable.contains(sequence)) {
                    fresh.add(sequence);
                }
            }
        }
        unreadable.retainAll(present);
        unreadableBatches.retainAll(presentBatches);
        for (Iterator<Map.Entry<Long, Batch>> it = batches.entrySet().iterator(); it.hasNext();) {
            Map.Entry<Long, Batch> b = it.next();
            if (!presentBatches.contains(b.getKey())) {
                closeDone(b.getValue());
                it.remove();
            }
        }
        for (long name : doneLists) {
            Batch known = batches.get(name);
            if (!presentBatches.contains(name)) {
                // What a process that died left of a batch that went.
                file(name, DONE_SUFFIX).delete();
            } else if (known != null) {
                // Events another process has delivered since.
                Set<Long> done = doneOf(name);
                for (EventStore.Entry e : new ArrayList<>(known.members)) {
                    if (done.contains(e.sequence)) {
                        known.members.remove(e);
                        if (entries.remove(e)) {
                            forget(e);
                        }
                    }
                }
            }
        }
        for (Iterator<EventStore.Entry> it = entries.iterator(); it.hasNext();) {
            EventStore.Entry e = it.next();
            if (e.batch < 0 ? !present.contains(e.sequence) : !presentBatches.contains(e.batch)) {
                it.remove();
                forget(e);
            }
        }
        java.util.Collections.sort(fresh);
        for (long sequence : fresh) {
            File file = file(sequence, SUFFIX);
            byte[] content = EventFormat.readBytes(file);
            EventStore.Event event = content == null ? null : EventFormat.decode(content);
            boolean copy = event != null && isCopy(content);
            if (event == null || copy) {
                if (copy) {
                    ++copies;
                } else {
                    ++unreadableCount;
                }
                if (!file.delete() && file.exists()) {
                    unreadable.add(sequence);
                    if (undeletable++ == 0) {
                        firstUndeletable = file.getName();
                    }
                }
                continue;
            }
            taken(sequence);
            index(new EventStore.Entry(sequence, event, content.length, EventFormat.crcOf(content)));
        }
        java.util.Collections.sort(freshBatches);
        for (long name : freshBatches) {
            File file = file(name, BATCH_SUFFIX);
            List<EventFormat.Part> parts = EventFormat.decodeBatch(EventFormat.readBatchBytes(file));
            if (parts == null) {
                ++unreadableCount;
                if (!file.delete() && file.exists()) {
                    unreadableBatches.add(name);
                    if (undeletable++ == 0) {
                        firstUndeletable = file.getName();
                    }
                }
                continue;
            }
            if (!adoptBatch(name, parts)) {
                ++copies;
            }
        }
        if (!fresh.isEmpty() || !freshBatches.isEmpty()) {
            // Collections.sort: List.sort is Android API 24.
            java.util.Collections.sort(entries, new java.util.Comparator<EventStore.Entry>() {
                @Override
                public int compare(EventStore.Entry a, EventStore.Entry b) {
                    return Long.compare(a.sequence, b.sequence);
                }
            });
        }
        tell(unfinished, "Removing an event that was not completely written",
                "Removing %d events that were not completely written");
        tell(copies, "Dropping a second copy of a stored event", "Dropping %d second copies of stored events");
        tell(unreadableCount, "Dropping a stored event that cannot be read",
                "Dropping %d stored events that cannot be read");
        if (undeletable > 0) {
            Log.w(TAG, "Cannot delete " + (undeletable == 1 ? firstUndeletable
                    : undeletable + " entries (the first " + firstUndeletable + ")") + " in the event store");
        }
    }

    // A batch file found in the folder. One whose events another file holds
    // too is what a crash left of a rewrite (or a copy): the one with the
    // later name is the newer, and the other goes. False: this one went.
    private boolean adoptBatch(long name, List<EventFormat.Part> parts) {
        for (EventFormat.Part part : parts) {
            EventStore.Entry other = known.get(part.sequence);
            if (other == null) {
                continue;
            }
            Batch older = other.batch >= 0 ? batches.get(other.batch) : null;
            if (older == null || older.name > name) {
                deleteFile(file(name, BATCH_SUFFIX));
                return false;
            }
            for (EventStore.Entry e : new ArrayList<>(older.members)) {
                if (entries.remove(e)) {
                    forget(e);
                }
            }
            batches.remove(older.name);
            deleteBatchFile(older, older.name);
        }
        Batch batch = new Batch(name);
        Set<Long> done = doneOf(name);
        for (EventFormat.Part part : parts) {
            batch.sequences.add(part.sequence);
            taken(part.sequence);
            if (done.contains(part.sequence)) {
                continue;
            }
            EventStore.Event event = EventFormat.decode(part.encoded);
            EventStore.Entry entry = new EventStore.Entry(part.sequence, event, part.encoded.length,
                    EventFormat.crcOf(part.encoded));
            entry.batch = name;
            batch.members.add(entry);
            index(entry);
        }
        if (batch.members.isEmpty()) {
            // All delivered, by a process that died before it deleted the file.
            deleteBatchFile(batch, name);
            return true;
        }
        batches.put(name, batch);
        return true;
    }

    private static void tell(int count, String one, String many) {
        if (count == 1) {
            Log.w(TAG, one);
        } else if (count > 1) {
            Log.w(TAG, String.format(Locale.ROOT, many, count));
        }
    }

    // A file that is the copy of an earlier one holds the same event, to the
    // millisecond: the earlier one is kept.
    private boolean isCopy(byte[] content) {
        List<Long> same = checksums.get(EventFormat.crcOf(content));
        if (same == null) {
            return false;
        }
        for (long earlier : same) {
            if (Arrays.equals(content, EventFormat.readBytes(file(earlier, SUFFIX)))) {
                return true;
            }
        }
        return false;
    }

    // New events are named after every name in use, and after what could not
    // be deleted: a write never meets a folder or a file in its way.
    private void taken(long sequence) {
        if (nextSequence >= 0) {
            nextSequence = sequence == Long.MAX_VALUE ? -1 : Math.max(nextSequence, sequence + 1);
        }
    }

    private File file(long sequence, String suffix) {
        return new File(directory, String.format(Locale.ROOT, "%016x", sequence) + suffix);
    }

    /** The sequence number in a name of ours, or -1. */
    private static long sequence(String name, String suffix) {
        if (name.length() != NAME_DIGITS + suffix.length() || !name.endsWith(suffix)) {
            return -1;
        }
        long value = 0;
        for (int i = 0; i < NAME_DIGITS; i++) {
            // Only the digits that file() writes: Character.digit() also
            // takes 'A' to 'F' and other scripts' digits, which would give
            // two files one number, and one event twice.
            char c = name.charAt(i);
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0 || (i == 0 && digit > 7)) {
                return -1;
            }
            value = value << 4 | digit;
        }
        return value;
    }

    // Tokens are credentials: the files are for this application's user alone.
    static void ownerOnly(File file, boolean executable) {
        try {
            file.setReadable(false, false);
            file.setReadable(true, true);
            file.setWritable(false, false);
            file.setWritable(true, true);
            if (executable) {
                file.setExecutable(false, false);
                file.setExecutable(true, true);
            }
        } catch (RuntimeException e) {
            // A security manager says no: the folder's own protection stays.
        }
    }
}
