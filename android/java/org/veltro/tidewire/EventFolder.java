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
 * The event store's folder and what it knows of the files in it. Every
 * event has a number, its place in the arrival order. Messages are
 * appended to a log that the writing process keeps for their token
 * ({@code %016x.log}, named by its first event), a commit's records at
 * once; the other events, rare, have a file each ({@code %016x.event}),
 * written whole or not at all by {@link DurableFile}. Batch files
 * ({@code %016x.batch}, several messages written at once by the previous
 * version) are read as they are. The folder also holds the store's lock
 * file and the folder of delivery claims; anything else in it is left
 * alone and decides nothing.
 *
 * A process that dies while it writes leaves at most a temporary file,
 * which the next look at the folder deletes (writers hold the store's
 * lock), or a log whose last record is cut short, which ends it. A file
 * that does not read back exactly as written is dropped with a log line; a
 * copy of an event under another number holds the same event, arrival time
 * and all, and is dropped, so that the event is delivered once.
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
    // The messages of one token appended commit by commit while this
    // process runs (EventFormat.decodeLog): named by the first one's number.
    // Beside it, its ".done" records every event that went, delivered or
    // not.
    private static final String LOG_SUFFIX = ".log";
    private static final String LOG_TEMPORARY_SUFFIX = LOG_SUFFIX + DurableFile.TEMPORARY_SUFFIX;
    private static final int NAME_DIGITS = 16;

    private final File directory;
    private final List<EventStore.Entry> entries = new ArrayList<>(); // in arrival order
    private final Map<String, List<EventStore.Entry>> byToken = new HashMap<>(); // the same, by token
    private final Map<Long, EventStore.Entry> known = new HashMap<>();
    private final Map<Integer, List<Long>> checksums = new HashMap<>(); // of the entries, by CRC
    private final Map<String, Integer> messageIds = new HashMap<>(); // of the stored messages, by token and id
    private final Map<String, long[]> perToken = new HashMap<>(); // stored messages of a token: count, bytes
    private final Set<Long> unreadable = new HashSet<>(); // files that could not be deleted
    private final Set<String> stuck = new HashSet<>(); // unfinished writes that cannot be deleted, told once
    private final Map<Long, Batch> batches = new HashMap<>(); // by the name's number
    private final Set<Long> unreadableBatches = new HashSet<>();
    private final Set<Long> unreadableLogs = new HashSet<>();
    private int copiesFound; // in batches and logs, by the running refresh
    private final Map<String, Batch> appending = new HashMap<>(); // this process's open logs, by token
    private final List<Long> gone = new ArrayList<>(); // events whose file went while a log was sealed
    private Appenders appenders = new Appenders() {
        @Override
        public boolean elsewhere(long name) {
            return false;
        }

        @Override
        public boolean appending(long name, boolean on) {
            return true;
        }
    };
    private long bytes;
    private long nextSequence; // -1: an event holds the last name there is
    private boolean restarted; // numbered from 0 again since numbersFrom() was last asked
    private boolean prepared;

    EventFolder(File directory) {
        this.directory = directory;
    }

    /**
     * Which logs are appended to: this process records its own, so that no
     * other process deletes a log while it may still grow, and asks about
     * the others'.
     */
    interface Appenders {
        /** Whether a live process other than this one may still append to the log of this name. */
        boolean elsewhere(long name);

        /** This process may append to the log of this name from now on ({@code on}), or no longer; false: not recorded. */
        boolean appending(long name, boolean on);
    }

    void setAppenders(Appenders appenders) {
        this.appenders = appenders;
    }

    /**
     * A batch file or a log. Its events go one by one (delivered, dropped),
     * and the file once all have gone (a log once it grows no more); until
     * then a process that starts, or another one, finds them all in it, but
     * those its {@code .done} list names. What went from a batch for
     * another reason than a delivery is written out of it ({@link #rewrite})
     * once none of it is being delivered; a log lists it as gone.
     */
    static final class Batch {
        long name;
        final List<EventStore.Entry> members = new ArrayList<>(); // those that have not gone
        final List<Long> sequences = new ArrayList<>(); // of every event the file holds
        boolean dirty; // events went that the file holds, and not by delivery
        DurableFile.Handle done; // its list of delivered events, once this process wrote to it
        final boolean log; // a log: its events go by its list alone, never by a rewrite
        long length; // of a log: where its last whole record ends
        String token; // of a log that this process appends to
        DurableFile.Handle appender; // open while this process appends to the log

        Batch(long name, boolean log) {
            this.name = name;
            this.log = log;
        }

        String suffix() {
            return log ? LOG_SUFFIX : BATCH_SUFFIX;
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
            long size = Math.min(h.reader.size(), 4 * 16L * EventFormat.MAX_BATCH_EVENTS) / 16 * 16;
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
        seal(batch);
        closeDone(batch);
        deleteFile(file(name, batch.suffix()));
        file(name, DONE_SUFFIX).delete();
    }

    // This process appends to a log no more.
    private void seal(Batch log) {
        if (log.appender == null) {
            return;
        }
        try {
            log.appender.close();
        } catch (IOException e) {
            // Closed either way.
        }
        log.appender = null;
        if (appending.get(log.token) == log) {
            appending.remove(log.token);
        }
        appenders.appending(log.name, false);
    }

    // Whether a log may still grow: it must stay even with all its events gone.
    private boolean open(Batch log) {
        return log.appender != null || appenders.elsewhere(log.name);
    }

    /** Closes the files this view keeps open: its logs take no more records. */
    void close() {
        for (Batch batch : batches.values()) {
            seal(batch);
            closeDone(batch);
        }
    }

    /** The numbers of events whose file went by a seal since the last call: their claims may go. */
    List<Long> drainGone() {
        List<Long> result = new ArrayList<>(gone);
        gone.clear();
        return result;
    }

    /**
     * A write whose syncs are still to be made: what {@link #stage} returns.
     * Either a new file ({@code placed}) or records appended to a log from
     * {@code at} on.
     */
    static final class Staged {
        final List<EventStore.Entry> entries;
        final DurableFile.Placed placed;
        final File file;
        final Batch log;
        final long at;
        final long first;

        Staged(List<EventStore.Entry> entries, DurableFile.Placed placed, File file, Batch log, long at, long first) {
            this.entries = entries;
            this.placed = placed;
            this.file = file;
            this.log = log;
            this.at = at;
            this.first = first;
        }

        /** Makes the write durable; throws when it may not be. Without the store's lock. */
        void sync() throws IOException {
            if (placed != null) {
                placed.sync();
                return;
            }
            DurableFile.Handle appender = log.appender;
            if (appender == null) {
                throw new IOException("the log was closed");
            }
            DurableFile.syncData(appender.writer);
        }
    }

    File directory() {
        return directory;
    }

    /**
     * New events take numbers from {@code first} on, at least: those below
     * it may have been given already to events that went, which a process
     * may still know by them.
     */
    void numberFrom(long first) {
        if (nextSequence >= 0 && first > nextSequence) {
            nextSequence = first;
        }
    }

    /**
     * What the store is to record as the first number not given, when it
     * recorded {@code recorded}: it never goes back, but once every number
     * was given and the folder is empty, when counting starts from 0 again.
     */
    long numbersFrom(long recorded) {
        long next = nextSequence < 0 ? Long.MAX_VALUE : nextSequence;
        if (restarted) {
            restarted = false;
            return next;
        }
        return Math.max(recorded, next);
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

    /** The events of a token, oldest first: a part of {@link #entries}. */
    List<EventStore.Entry> entriesOf(String token) {
        List<EventStore.Entry> list = byToken.get(token);
        return list == null ? new ArrayList<EventStore.Entry>() : list;
    }

    private void byToken(EventStore.Entry entry) {
        List<EventStore.Entry> ofToken = byToken.get(entry.token);
        if (ofToken == null) {
            ofToken = new ArrayList<>();
            byToken.put(entry.token, ofToken);
        }
        ofToken.add(entry);
    }

    private void index(EventStore.Entry entry) {
        entries.add(entry);
        byToken(entry);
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

    /** Whether the folder held an event of this number when this view last looked. */
    boolean holds(EventStore.Entry entry) {
        return known.containsKey(entry.sequence);
    }

    /** Whether an event's file is still in the folder. */
    boolean exists(EventStore.Entry entry) {
        if (entry.batch < 0) {
            return file(entry.sequence, SUFFIX).exists();
        }
        EventStore.Entry current = known.get(entry.sequence);
        Batch batch = current == null ? null : batches.get(current.batch);
        return batch != null && file(batch.name, batch.suffix()).exists();
    }

    /** The batch that holds an entry; null for an event in a file of its own. */
    Batch batchOf(EventStore.Entry entry) {
        EventStore.Entry current = known.get(entry.sequence);
        return current == null || current.batch < 0 ? null : batches.get(current.batch);
    }

    /**
     * The event of an entry; null when its file cannot be read.
     * {@code fresh}: the folder holds what this view knows, and no more.
     */
    EventStore.Event read(EventStore.Entry entry, boolean fresh) {
        if (fresh && entry.written != null && known.get(entry.sequence) != null) {
            return entry.written;
        }
        if (entry.batch >= 0) {
            EventStore.Entry current = known.get(entry.sequence);
            Batch batch = current == null ? null : batches.get(current.batch);
            if (batch == null) {
                return null;
            }
            File file = file(batch.name, batch.suffix());
            if (entry.written != null && file.isFile()) {
                return entry.written;
            }
            List<EventFormat.Part> parts = partsOf(batch);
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
            restarted = true;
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
     * Writes messages of one token under the next free numbers, appended to
     * the log that this process keeps for the token, or in a new log when it
     * has none or it is full, and without syncing them: {@link Staged#sync}
     * makes them durable, then {@link #committed} or {@link #failed}. Their
     * entries are listed and counted from now on, marked pending; null
     * (logged) when they could not be written.
     */
    Staged stage(List<EventStore.Event> events, List<byte[]> encoded) {
        int count = events.size();
        String token = events.get(0).token;
        long first = nextSequence;
        if (first < 0 && entries.isEmpty()) {
            nextSequence = 0;
            restarted = true;
            refresh();
            first = nextSequence;
        }
        if (first < 0 || first >= Long.MAX_VALUE - count) {
            Log.w(TAG, "Cannot keep " + events.size() + " events: the event store has no file name left");
            return null;
        }
        Batch log = appending.get(token);
        int recordBytes = 0;
        for (byte[] e : encoded) {
            recordBytes += 16 + e.length;
        }
        if (log != null && (batches.get(log.name) != log || log.sequences.size() + count > EventFormat.MAX_BATCH_EVENTS
                || log.length + recordBytes > EventFormat.MAX_BATCH_BYTES)) {
            // Full, or gone: a new one takes over.
            seal(log);
            if (log.members.isEmpty() && batches.get(log.name) == log) {
                batches.remove(log.name);
                deleteBatchFile(log, log.name);
                gone.addAll(log.sequences);
            }
            log = null;
        }
        Staged staged;
        if (log != null) {
            staged = append(log, first, encoded);
        } else {
            staged = newLog(token, first, encoded, recordBytes);
        }
        if (staged == null) {
            return null;
        }
        log = staged.log;
        for (int i = 0; i < count; i++) {
            byte[] bytes = encoded.get(i);
            long sequence = staged.first + i;
            EventStore.Entry entry = new EventStore.Entry(sequence, events.get(i), bytes.length,
                    EventFormat.crcOf(bytes));
            entry.written = events.get(i);
            entry.pending = true;
            entry.batch = log.name;
            log.members.add(entry);
            log.sequences.add(sequence);
            index(entry);
            staged.entries.add(entry);
        }
        nextSequence = staged.first + count;
        return staged;
    }

    // Appends the records of events numbered from first to this process's
    // log; null when that fails (the log then takes no more).
    private Staged append(Batch log, long first, List<byte[]> encoded) {
        byte[] records = EventFormat.encodeLogRecords(parts(first, encoded));
        long at = log.length;
        try {
            java.nio.ByteBuffer buffer = java.nio.ByteBuffer.wrap(records);
            while (buffer.hasRemaining()) {
                log.appender.writer.write(buffer, at + buffer.position());
            }
        } catch (IOException | RuntimeException e) {
            Log.w(TAG, "Cannot write to the event store: " + e.getClass().getName());
            cutBack(log, at);
            return null;
        }
        log.length = at + records.length;
        return new Staged(new ArrayList<EventStore.Entry>(), null, null, log, at, first);
    }

    // A failed append leaves nothing behind that a reader could take for
    // events (cut, or it ends the log as a bad record does), and the log
    // takes no more.
    private void cutBack(Batch log, long at) {
        try {
            log.appender.writer.truncate(at);
        } catch (IOException | RuntimeException e) {
            // A record cut short ends the log where it is.
        }
        seal(log);
    }

    // Starts a log of this process for the token with events numbered from
    // first (or the free numbers after something in the way); null when it
    // cannot be written.
    private Staged newLog(String token, long first, List<byte[]> encoded, int recordBytes) {
        int count = encoded.size();
        // Something in the way (a folder, a file that could not be
        // deleted) keeps its name: the events take the free numbers after it.
        for (long s = first; first >= 0 && s < first + count; s++) {
            if (first >= Long.MAX_VALUE - count) {
                first = -1;
            } else if (inTheWay(s)) {
                first = s + 1;
            }
        }
        if (first < 0 || first >= Long.MAX_VALUE - count) {
            Log.w(TAG, "Cannot keep " + count + " events: the event store has no file name left");
            return null;
        }
        if (!prepare()) {
            Log.w(TAG, "Cannot create the event store");
            return null;
        }
        byte[] header = EventFormat.logHeader();
        byte[] records = EventFormat.encodeLogRecords(parts(first, encoded));
        byte[] content = java.util.Arrays.copyOf(header, header.length + records.length);
        System.arraycopy(records, 0, content, header.length, records.length);
        File target = file(first, LOG_SUFFIX);
        DurableFile.Placed placed;
        try {
            placed = DurableFile.place(target, content);
        } catch (IOException | RuntimeException e) {
            Log.w(TAG, "Cannot write to the event store: " + e.getClass().getName());
            return null;
        }
        Batch log = new Batch(first, true);
        log.length = content.length;
        batches.put(first, log);
        // Kept open for the next commits' records, once no other process
        // may delete it when its events have gone.
        if (appenders.appending(first, true)) {
            try {
                log.appender = DurableFile.open(target);
                log.token = token;
                appending.put(token, log);
            } catch (IOException | RuntimeException e) {
                appenders.appending(first, false);
            }
        }
        return new Staged(new ArrayList<EventStore.Entry>(), placed, target, log, 0, first);
    }

    private boolean inTheWay(long sequence) {
        return file(sequence, SUFFIX).exists() || file(sequence, TEMPORARY_SUFFIX).exists()
                || file(sequence, BATCH_SUFFIX).exists() || file(sequence, BATCH_TEMPORARY_SUFFIX).exists()
                || file(sequence, LOG_SUFFIX).exists() || file(sequence, LOG_TEMPORARY_SUFFIX).exists()
                || file(sequence, DONE_SUFFIX).exists(); // a log's list could not be written there
    }

    private static List<EventFormat.Part> parts(long first, List<byte[]> encoded) {
        List<EventFormat.Part> parts = new ArrayList<>();
        for (int i = 0; i < encoded.size(); i++) {
            parts.add(new EventFormat.Part(first + i, encoded.get(i)));
        }
        return parts;
    }

    // What a batch or a log holds, read from its file again; null when it cannot be read.
    private List<EventFormat.Part> partsOf(Batch batch) {
        File file = file(batch.name, batch.suffix());
        if (!batch.log) {
            return EventFormat.decodeBatch(EventFormat.readBatchBytes(file));
        }
        EventFormat.LogContent content = EventFormat.decodeLog(EventFormat.readLogBytes(file, 0), 0, -1,
                EventFormat.MAX_BATCH_EVENTS);
        return content == null ? null : content.parts;
    }
    /** The staged events are durable: for delivery now. */
    void committed(Staged staged) {
        for (EventStore.Entry e : staged.entries) {
            e.pending = false;
        }
    }

    /** The staged events could not be made durable: they were never stored. */
    void failed(Staged staged) {
        Batch log = staged.log;
        for (EventStore.Entry e : staged.entries) {
            if (entries.remove(e)) {
                forget(e);
            }
            log.members.remove(e);
            log.sequences.remove(e.sequence);
        }
        if (staged.placed == null) {
            // Records appended to a log that holds others: cut off.
            if (log.appender != null) {
                cutBack(log, staged.at);
                log.length = Math.min(log.length, staged.at);
            }
            if (log.members.isEmpty() && batches.get(log.name) == log) {
                batches.remove(log.name);
                deleteBatchFile(log, log.name);
                gone.addAll(log.sequences);
            }
            return;
        }
        staged.placed.close();
        if (batches.get(log.name) == log) {
            batches.remove(log.name);
        }
        seal(log);
        closeDone(log);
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
            // An event of a batch or log that went had no file of its own.
            if (entry.batch < 0 || current != null) {
                deleteFile(file(entry.sequence, SUFFIX));
            }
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
        if (batch.log) {
            // A log keeps every event that went in its list, and goes once
            // they all have and it grows no more.
            if (batch.members.isEmpty() && !open(batch)) {
                batches.remove(batch.name);
                deleteBatchFile(batch, batch.name);
                gone.addAll(batch.sequences);
            } else {
                markDone(batch, current.sequence);
            }
            return gone;
        }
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
            if (!b.log && (b.dirty || b.members.size() < b.sequences.size())) {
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
        List<EventStore.Entry> ofToken = byToken.get(entry.token);
        if (ofToken != null && ofToken.remove(entry) && ofToken.isEmpty()) {
            byToken.remove(entry.token);
        }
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
    // read are not read again (a stored file never changes; a log of
    // another process is read on from where it was); files that could be
    // neither read nor deleted are not tried again.
    void refresh() {
        String[] names = directory.list();
        if (names == null) {
            names = new String[0]; // not there yet: made by the first write
        }
        Set<Long> present = new HashSet<>();
        Set<Long> presentBatches = new HashSet<>();
        Set<Long> presentLogs = new HashSet<>();
        List<Long> fresh = new ArrayList<>();
        List<Long> freshBatches = new ArrayList<>(); // batches and logs
        List<Long> doneLists = new ArrayList<>();
        // What is dropped or left is counted and told once: a folder full
        // of junk must not flood the log. What is not an event of ours
        // never decides the next name.
        int unfinished = 0;
        int unreadableCount = 0;
        int copies = 0;
        int undeletable = 0;
        String firstUndeletable = null;
        copiesFound = 0;
        for (String name : names) {
            long temporary = sequence(name, TEMPORARY_SUFFIX);
            if (temporary < 0) {
                temporary = sequence(name, OLD_TEMPORARY_SUFFIX);
            }
            if (temporary < 0) {
                temporary = sequence(name, BATCH_TEMPORARY_SUFFIX);
            }
            if (temporary < 0) {
                temporary = sequence(name, LOG_TEMPORARY_SUFFIX);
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
            boolean log = false;
            if (batchName < 0) {
                batchName = sequence(name, LOG_SUFFIX);
                log = true;
            }
            if (batchName >= 0) {
                (log ? presentLogs : presentBatches).add(batchName);
                taken(batchName);
                Batch known = batches.get(batchName);
                if ((known == null || known.log != log)
                        && !(log ? unreadableLogs : unreadableBatches).contains(batchName)) {
                    freshBatches.add(log ? ~batchName : batchName);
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
        unreadableLogs.retainAll(presentLogs);
        boolean grown = false;
        for (Iterator<Map.Entry<Long, Batch>> it = batches.entrySet().iterator(); it.hasNext();) {
            Batch b = it.next().getValue();
            if (!(b.log ? presentLogs : presentBatches).contains(b.name)) {
                seal(b);
                closeDone(b);
                it.remove();
            } else if (b.log && b.appender == null) {
                grown |= readOn(b);
            }
        }
        for (long name : doneLists) {
            Batch known = batches.get(name);
            if (!presentBatches.contains(name) && !presentLogs.contains(name)) {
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
                if (known.log && known.members.isEmpty() && !open(known)) {
                    batches.remove(name);
                    deleteBatchFile(known, name);
                    gone.addAll(known.sequences);
                }
            }
        }
        for (Iterator<EventStore.Entry> it = entries.iterator(); it.hasNext();) {
            EventStore.Entry e = it.next();
            if (e.batch < 0 ? !present.contains(e.sequence) : batches.get(e.batch) == null) {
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
        // In the order of their names, whatever their kind.
        java.util.Collections.sort(freshBatches, new java.util.Comparator<Long>() {
            @Override
            public int compare(Long a, Long b) {
                return Long.compare(a < 0 ? ~a : a, b < 0 ? ~b : b);
            }
        });
        for (long kindAndName : freshBatches) {
            boolean log = kindAndName < 0;
            long name = log ? ~kindAndName : kindAndName;
            File file = file(name, log ? LOG_SUFFIX : BATCH_SUFFIX);
            List<EventFormat.Part> parts = null;
            long end = 0;
            if (!batches.containsKey(name)) { // a batch and a log never share a name
                if (log) {
                    EventFormat.LogContent content = EventFormat.decodeLog(EventFormat.readLogBytes(file, 0), 0, -1,
                            EventFormat.MAX_BATCH_EVENTS);
                    parts = content == null || content.parts.isEmpty() ? null : content.parts;
                    end = content == null ? 0 : content.end;
                } else {
                    parts = EventFormat.decodeBatch(EventFormat.readBatchBytes(file));
                }
            }
            if (parts == null) {
                ++unreadableCount;
                if (!file.delete() && file.exists()) {
                    (log ? unreadableLogs : unreadableBatches).add(name);
                    if (undeletable++ == 0) {
                        firstUndeletable = file.getName();
                    }
                }
                continue;
            }
            if (!adoptBatch(name, log, end, parts)) {
                ++copies;
            }
        }
        if (grown || !fresh.isEmpty() || !freshBatches.isEmpty()) {
            // Collections.sort: List.sort is Android API 24.
            java.util.Collections.sort(entries, new java.util.Comparator<EventStore.Entry>() {
                @Override
                public int compare(EventStore.Entry a, EventStore.Entry b) {
                    return Long.compare(a.sequence, b.sequence);
                }
            });
            byToken.clear();
            for (EventStore.Entry e : entries) {
                byToken(e);
            }
        }
        tell(unfinished, "Removing an event that was not completely written",
                "Removing %d events that were not completely written");
        copies += copiesFound;
        tell(copies, "Dropping a second copy of a stored event", "Dropping %d second copies of stored events");
        tell(unreadableCount, "Dropping a stored event that cannot be read",
                "Dropping %d stored events that cannot be read");
        if (undeletable > 0) {
            Log.w(TAG, "Cannot delete " + (undeletable == 1 ? firstUndeletable
                    : undeletable + " entries (the first " + firstUndeletable + ")") + " in the event store");
        }
    }

    // Reads the records that another process appended to a log since this
    // one last looked; whether there were any. What its list says went is
    // left out by the caller.
    private boolean readOn(Batch log) {
        File file = file(log.name, LOG_SUFFIX);
        if (file.length() <= log.length || log.sequences.size() >= EventFormat.MAX_BATCH_EVENTS) {
            return false;
        }
        long previous = log.sequences.isEmpty() ? -1 : log.sequences.get(log.sequences.size() - 1);
        EventFormat.LogContent content = EventFormat.decodeLog(EventFormat.readLogBytes(file, log.length), log.length,
                previous, EventFormat.MAX_BATCH_EVENTS - log.sequences.size());
        if (content == null || content.parts.isEmpty()) {
            return false;
        }
        log.length = content.end;
        for (EventFormat.Part part : content.parts) {
            if (known.containsKey(part.sequence)) {
                continue; // held by another file too: that one's
            }
            log.sequences.add(part.sequence);
            taken(part.sequence);
            if (isCopy(part.encoded)) {
                markDone(log, part.sequence);
                ++copiesFound;
                continue;
            }
            EventStore.Entry entry = new EventStore.Entry(part.sequence, EventFormat.decode(part.encoded),
                    part.encoded.length, EventFormat.crcOf(part.encoded));
            entry.batch = log.name;
            log.members.add(entry);
            index(entry);
        }
        return true;
    }

    // A batch file or a log found in the folder. One whose events another
    // file holds too is what a crash left of a rewrite (or a copy): the one
    // with the later name is the newer, and the other goes. False: this one
    // went.
    private boolean adoptBatch(long name, boolean log, long end, List<EventFormat.Part> parts) {
        for (EventFormat.Part part : parts) {
            EventStore.Entry other = known.get(part.sequence);
            if (other == null) {
                continue;
            }
            Batch older = other.batch >= 0 ? batches.get(other.batch) : null;
            if (older == null || older.name > name) {
                deleteFile(file(name, log ? LOG_SUFFIX : BATCH_SUFFIX));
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
        Batch batch = new Batch(name, log);
        batch.length = end;
        batches.put(name, batch);
        Set<Long> done = doneOf(name);
        for (EventFormat.Part part : parts) {
            batch.sequences.add(part.sequence);
            taken(part.sequence);
            if (done.contains(part.sequence)) {
                continue;
            }
            if (isCopy(part.encoded)) {
                // The same event twice, to the millisecond: the first is kept.
                markDone(batch, part.sequence);
                ++copiesFound;
                continue;
            }
            EventStore.Event event = EventFormat.decode(part.encoded);
            EventStore.Entry entry = new EventStore.Entry(part.sequence, event, part.encoded.length,
                    EventFormat.crcOf(part.encoded));
            entry.batch = name;
            batch.members.add(entry);
            index(entry);
        }
        if (batch.members.isEmpty() && !(log && appenders.elsewhere(name))) {
            // All delivered, by a process that died before it deleted the file.
            batches.remove(name);
            deleteBatchFile(batch, name);
        }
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
            EventStore.Entry entry = known.get(earlier);
            Batch batch = entry == null || entry.batch < 0 ? null : batches.get(entry.batch);
            if (batch == null) {
                if (Arrays.equals(content, EventFormat.readBytes(file(earlier, SUFFIX)))) {
                    return true;
                }
                continue;
            }
            List<EventFormat.Part> parts = partsOf(batch);
            for (EventFormat.Part part : parts == null ? new ArrayList<EventFormat.Part>() : parts) {
                if (part.sequence == earlier && Arrays.equals(content, part.encoded)) {
                    return true;
                }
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
