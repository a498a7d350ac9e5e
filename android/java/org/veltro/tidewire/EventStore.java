// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.util.Log;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.Iterator;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.zip.CRC32;

/**
 * Distributor events that no connector could take when they arrived, kept
 * in a folder of the application's private storage until one does: one file
 * per event, named by its place in the arrival order.
 *
 * A file is written under a temporary name, synced, renamed into place, and
 * the folder is synced (only then is the rename itself on disk), so a
 * process that dies while it writes leaves at most a temporary file, which
 * the next process deletes; the events stored before are whole.
 * Each file carries a CRC-32 of its contents, and a file that does not read
 * back exactly as written (cut short, changed, a stranger's) is dropped with
 * a log line, whatever its bytes; it never stops the events beside it. A
 * copy of a file under another name holds the same event, arrival time and
 * all, and is dropped, so that the event is delivered once.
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
 * Two processes of the application use one store: the main process stores
 * what arrives, and either of them delivers. Every call is made under the
 * store's {@link #lock() lock}, which excludes threads and processes alike,
 * and looks at the folder afresh, so that events that another process added
 * or delivered count. What is being delivered is recorded in
 * {@link DeliveryClaims}, so that one consumer delivers each event.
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

    // Limits of what a file may hold. Distributors send at most 4096 bytes
    // of message and 1000 bytes of endpoint; the rest is headroom.
    static final int MAX_TEXT_CHARS = 8192;
    static final int MAX_BODY_BYTES = 32 * 1024;
    static final int MAX_FILE_BYTES = 64 * 1024;

    private static final int MAGIC = 0x54574556; // "TWEV"
    private static final int VERSION = 1;
    private static final String SUFFIX = ".event";
    // What DurableFile writes an event under before its rename, and what
    // the previous version did.
    private static final String TEMPORARY_SUFFIX = SUFFIX + DurableFile.TEMPORARY_SUFFIX;
    private static final String OLD_TEMPORARY_SUFFIX = ".tmp";
    private static final int NAME_DIGITS = 16;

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
        /** A message with this token and id is stored already. */
        DUPLICATE,
        /** No room: the event was not stored. */
        FULL,
        /** It could not be written. */
        FAILED,
    }

    private final File directory;
    private final Clock clock;
    private final Limits limits;
    private final StoreLock lock;
    private final DeliveryClaims claims;
    private final List<Entry> entries = new ArrayList<>(); // in arrival order
    private final Map<Long, Entry> known = new HashMap<>();
    private final Map<Integer, List<Long>> checksums = new HashMap<>(); // of the entries, by CRC
    private final Set<Long> unreadable = new HashSet<>(); // files that could not be deleted
    private Set<Long> othersInDelivery = new HashSet<>();
    private long bytes;
    private long nextSequence; // -1: an event holds the last name there is
    private final Set<String> stuck = new HashSet<>(); // unfinished writes that cannot be deleted, told once

    EventStore(File directory, Clock clock, Limits limits) {
        this.directory = directory;
        this.clock = clock;
        this.limits = limits;
        File parent = directory.getAbsoluteFile().getParentFile();
        this.lock = StoreLock.of(new File(parent, directory.getName() + ".lock"));
        this.claims = new DeliveryClaims(new File(parent, directory.getName() + "-claims"));
    }

    File directory() {
        return directory;
    }

    /** Takes the lock between this process's threads and the application's other process. */
    void lock() {
        lock.lock();
    }

    void unlock() {
        lock.unlock();
    }

    StoreLock storeLock() {
        return lock;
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
        default:
            return "an event";
        }
    }

    private Entry lastStored;

    /** The entry of the event that the last {@link #add} stored. */
    Entry lastStored() {
        return lastStored;
    }

    /** Whether an event's file is still in the store: it has not been delivered yet. */
    boolean isStored(Entry entry) {
        return file(entry.sequence, SUFFIX).exists();
    }

    /** Keeps the event, unless it is a message that is stored already or there is no room. */
    Result add(Event event) {
        lastStored = null;
        load();
        dropExpired(null);
        if (event.isMessage() && event.id != null && containsMessage(event.token, event.id)) {
            return Result.DUPLICATE;
        }
        byte[] encoded;
        try {
            encoded = encode(event);
        } catch (IOException | IllegalArgumentException e) {
            Log.w(TAG, "Cannot keep " + event.actionName() + ": " + e.getMessage());
            return Result.FAILED;
        }
        long size = encoded.length;
        if (event.isMessage()) {
            if (entries.size() + 1 > limits.events || bytes + size > limits.bytes) {
                return Result.FULL;
            }
        } else {
            while (entries.size() + 1 > limits.events + limits.reserveEvents
                    || bytes + size > limits.bytes + limits.reserveBytes) {
                Entry oldest = oldestOtherThanMessage();
                if (oldest == null) {
                    return Result.FULL;
                }
                Log.w(TAG, "Event store full: dropping a stored " + actionName(oldest.action)
                        + " to make room for a newer one");
                delete(oldest);
            }
        }
        if (nextSequence < 0 && entries.isEmpty()) {
            // Whatever held the last name is gone: count from the start again.
            nextSequence = 0;
            load();
        }
        if (nextSequence < 0) {
            // A name before the others' would put the event before them.
            Log.w(TAG, "Cannot keep " + event.actionName() + ": the event store has no file name left");
            return Result.FAILED;
        }
        long sequence = nextSequence;
        // Something that is not an event of ours (a folder, a file that
        // could not be deleted) keeps its name, but decides nothing: the
        // new event takes the next free name after it.
        while (file(sequence, SUFFIX).exists() || file(sequence, TEMPORARY_SUFFIX).exists()) {
            if (sequence == Long.MAX_VALUE) {
                Log.w(TAG, "Cannot keep " + event.actionName() + ": the event store has no file name left");
                return Result.FAILED;
            }
            sequence++;
        }
        nextSequence = sequence == Long.MAX_VALUE ? -1 : sequence + 1;
        if (!write(sequence, encoded)) {
            return Result.FAILED;
        }
        Entry entry = new Entry(sequence, event, size, crcOf(encoded));
        entries.add(entry);
        known.put(sequence, entry);
        checksum(entry.crc).add(sequence);
        bytes += size;
        lastStored = entry;
        return Result.STORED;
    }

    boolean containsMessage(String token, String id) {
        load();
        for (Entry e : entries) {
            if (e.action == MESSAGE && token.equals(e.token) && id.equals(e.id)) {
                return true;
            }
        }
        return false;
    }

    /**
     * The stored events of {@code token} that no consumer of any process is
     * delivering already, oldest first (only its messages, with
     * {@code messagesOnly}); they count as being delivered until each is
     * {@link #remove removed} or {@link #release released}, or this process
     * dies. The other tokens' events that are too old are dropped on the way.
     */
    List<Entry> takeForDelivery(String token, boolean messagesOnly) {
        load();
        dropExpired(token);
        List<Entry> result = new ArrayList<>();
        Set<Long> taken = new HashSet<>();
        for (Entry e : entries) {
            if (token.equals(e.token) && !inDelivery(e.sequence) && (!messagesOnly || e.action == MESSAGE)) {
                result.add(e);
                taken.add(e.sequence);
            }
        }
        if (!taken.isEmpty() && !claims.add(taken)) {
            Log.w(TAG, "Cannot record which stored events are being delivered: delivering them later");
            return new ArrayList<>();
        }
        return result;
    }

    List<Entry> takeForDelivery(String token) {
        return takeForDelivery(token, false);
    }

    private boolean inDelivery(long sequence) {
        return claims.mine().contains(sequence) || othersInDelivery.contains(sequence);
    }

    /** The event of an entry; null, with the file dropped, when it cannot be read. */
    Event read(Entry entry) {
        File file = file(entry.sequence, SUFFIX);
        Event event = readFile(file);
        if (event == null) {
            Log.w(TAG, "Dropping a stored " + actionName(entry.action) + " that cannot be read any more");
            delete(entry);
        }
        return event;
    }

    /** Deletes a delivered event. */
    void remove(Entry entry) {
        delete(entry);
    }

    /** Gives an entry back undelivered, for a later delivery. */
    void release(Entry entry) {
        claims.remove(entry.sequence);
    }

    /** Stored events, oldest first, for tests and diagnostics. */
    List<Entry> entries() {
        load();
        return new ArrayList<>(entries);
    }

    int size() {
        load();
        return entries.size();
    }

    long bytes() {
        load();
        return bytes;
    }

    private Entry oldestOtherThanMessage() {
        for (Entry e : entries) {
            if (e.action != MESSAGE && !inDelivery(e.sequence)) {
                return e;
            }
        }
        return null;
    }

    private void dropExpired(String claimedToken) {
        long now = clock.now();
        for (Iterator<Entry> it = entries.iterator(); it.hasNext();) {
            Entry e = it.next();
            // A clock set back makes events look younger, never older.
            if (now - e.time <= limits.maxAgeMillis || e.token.equals(claimedToken)
                    || inDelivery(e.sequence)) {
                continue;
            }
            Log.w(TAG, "Dropping a stored " + actionName(e.action) + " older than "
                    + limits.maxAgeMillis / (60 * 60 * 1000) + " hours: no connector claimed its token");
            it.remove();
            forget(e);
            deleteFile(file(e.sequence, SUFFIX));
        }
    }

    private void delete(Entry entry) {
        claims.remove(entry.sequence);
        if (entries.remove(entry)) {
            forget(entry);
        }
        deleteFile(file(entry.sequence, SUFFIX));
    }

    // An entry that left the list.
    private void forget(Entry entry) {
        bytes -= entry.size;
        known.remove(entry.sequence);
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

    private static int crcOf(byte[] content) {
        return ByteBuffer.wrap(content, content.length - 4, 4).getInt();
    }

    private static void deleteFile(File file) {
        if (!file.delete() && file.exists()) {
            Log.w(TAG, "Cannot delete " + file.getName() + " in the event store");
        }
    }

    // --- the folder --------------------------------------------------------

    // Brings the list up to date with the folder, which the application's
    // other process may have changed since the last call: events it added
    // are read, events it delivered or dropped are forgotten. Files once
    // read are not read again (a stored file never changes); files that
    // could be neither read nor deleted are not tried again.
    private void load() {
        othersInDelivery = claims.others();
        String[] names = directory.list();
        if (names == null) {
            names = new String[0]; // not there yet: made by the first write
        }
        Set<Long> present = new HashSet<>();
        List<Long> fresh = new ArrayList<>();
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
        for (Iterator<Entry> it = entries.iterator(); it.hasNext();) {
            Entry e = it.next();
            if (!present.contains(e.sequence)) {
                it.remove();
                forget(e);
            }
        }
        java.util.Collections.sort(fresh);
        for (long sequence : fresh) {
            File file = file(sequence, SUFFIX);
            byte[] content = readBytes(file);
            Event event = content == null ? null : decode(content);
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
            Entry entry = new Entry(sequence, event, content.length, crcOf(content));
            entries.add(entry);
            known.put(sequence, entry);
            checksum(entry.crc).add(sequence);
            bytes += entry.size;
        }
        if (!fresh.isEmpty()) {
            // Collections.sort: List.sort is Android API 24.
            java.util.Collections.sort(entries, new java.util.Comparator<Entry>() {
                @Override
                public int compare(Entry a, Entry b) {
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
        List<Long> same = checksums.get(crcOf(content));
        if (same == null) {
            return false;
        }
        for (long earlier : same) {
            if (Arrays.equals(content, readBytes(file(earlier, SUFFIX)))) {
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

    private boolean write(long sequence, byte[] encoded) {
        if (!directory.isDirectory() && !directory.mkdirs()) {
            Log.w(TAG, "Cannot create the event store");
            return false;
        }
        ownerOnly(directory, true);
        File target = file(sequence, SUFFIX);
        try {
            DurableFile.write(target, encoded);
            return true;
        } catch (IOException | RuntimeException e) {
            // Not on disk for sure: not stored (a name that did reach the
            // folder must not deliver what is reported lost).
            Log.w(TAG, e instanceof DurableFile.FolderNotSynced ? "Cannot sync the event store's folder"
                    : "Cannot write to the event store: " + e.getClass().getName());
            deleteFile(target);
            return false;
        }
    }

    // Tokens are credentials: the files are for this application's user alone.
    private static void ownerOnly(File file, boolean executable) {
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

    // --- the file format ---------------------------------------------------
    //
    // "TWEV", version (1 byte), action (1 byte), time (8 bytes), token, text,
    // id (each a 4-byte count of UTF-16 code units, -1 for null, and the code
    // units), message (a 4-byte count of bytes, -1 for null, and the bytes),
    // then the CRC-32 of everything before it. Big-endian throughout. Text is
    // kept as UTF-16 so that every Java string comes back as it was.

    static byte[] encode(Event event) throws IOException {
        // Only what decode() reads back: a file it would drop later would
        // cost an event that was reported stored, and a message acknowledged.
        if (!valid(event.action, event.token, event.text, event.bytes)) {
            throw new IllegalArgumentException("not an event");
        }
        ByteArrayOutputStream buffer = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(buffer);
        out.writeInt(MAGIC);
        out.writeByte(VERSION);
        out.writeByte(event.action);
        out.writeLong(event.time);
        writeText(out, event.token);
        writeText(out, event.text);
        writeText(out, event.id);
        if (event.bytes == null) {
            out.writeInt(-1);
        } else {
            if (event.bytes.length > MAX_BODY_BYTES) {
                throw new IllegalArgumentException("a message of " + event.bytes.length + " bytes is too large");
            }
            out.writeInt(event.bytes.length);
            out.write(event.bytes);
        }
        out.flush();
        // Each field within its limit can still add up to more than a file
        // that decode() reads.
        if (buffer.size() + 4 > MAX_FILE_BYTES) {
            throw new IllegalArgumentException("an event of " + (buffer.size() + 4) + " bytes is too large");
        }
        CRC32 crc = new CRC32();
        crc.update(buffer.toByteArray());
        out.writeInt((int) crc.getValue());
        out.flush();
        return buffer.toByteArray();
    }

    private static void writeText(DataOutputStream out, String text) throws IOException {
        if (text == null) {
            out.writeInt(-1);
            return;
        }
        if (text.length() > MAX_TEXT_CHARS) {
            throw new IllegalArgumentException("a text of " + text.length() + " characters is too long");
        }
        out.writeInt(text.length());
        out.writeChars(text);
    }

    /** The event in a file, or null when the file is not one that {@link #encode} made. */
    static Event readFile(File file) {
        byte[] content = readBytes(file);
        return content == null ? null : decode(content);
    }

    /** The bytes of a file that may hold an event; null for any other. */
    private static byte[] readBytes(File file) {
        try {
            if (!file.isFile() || file.length() > MAX_FILE_BYTES) {
                return null;
            }
            InputStream in = new FileInputStream(file);
            try {
                ByteArrayOutputStream content = new ByteArrayOutputStream();
                byte[] chunk = new byte[8192];
                int n;
                while ((n = in.read(chunk)) > 0) {
                    content.write(chunk, 0, n);
                    if (content.size() > MAX_FILE_BYTES) {
                        return null;
                    }
                }
                return content.toByteArray();
            } finally {
                in.close();
            }
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /** The event that {@link #encode} made these bytes from, or null for any other bytes. */
    static Event decode(byte[] data) {
        if (data == null || data.length < 4 + 4 || data.length > MAX_FILE_BYTES) {
            return null;
        }
        int bodyLength = data.length - 4;
        CRC32 crc = new CRC32();
        crc.update(data, 0, bodyLength);
        int stored = (data[bodyLength] & 0xff) << 24 | (data[bodyLength + 1] & 0xff) << 16
                | (data[bodyLength + 2] & 0xff) << 8 | (data[bodyLength + 3] & 0xff);
        if (stored != (int) crc.getValue()) {
            return null;
        }
        DataInputStream in = new DataInputStream(new ByteArrayInputStream(data, 0, bodyLength));
        try {
            if (in.readInt() != MAGIC || in.readUnsignedByte() != VERSION) {
                return null;
            }
            int action = in.readUnsignedByte();
            long time = in.readLong();
            String token = readText(in);
            String text = readText(in);
            String id = readText(in);
            int length = in.readInt();
            byte[] message = null;
            if (length >= 0) {
                if (length > MAX_BODY_BYTES || length > in.available()) {
                    return null;
                }
                message = new byte[length];
                in.readFully(message);
            } else if (length != -1) {
                return null;
            }
            if (in.available() != 0 || !valid(action, token, text, message)) {
                return null;
            }
            return new Event(action, token, text, id, message, time);
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static String readText(DataInputStream in) throws IOException {
        int length = in.readInt();
        if (length == -1) {
            return null;
        }
        if (length < 0 || length > MAX_TEXT_CHARS || length > in.available() / 2) {
            throw new IOException("bad text length");
        }
        char[] chars = new char[length];
        for (int i = 0; i < length; i++) {
            chars[i] = in.readChar();
        }
        return new String(chars);
    }

    // What MessageReceiver stores: a token always, an endpoint with
    // NEW_ENDPOINT, a message with MESSAGE and nothing of either elsewhere.
    private static boolean valid(int action, String token, String text, byte[] message) {
        if (token == null || token.isEmpty()) {
            return false;
        }
        switch (action) {
        case NEW_ENDPOINT:
            return text != null && !text.isEmpty() && message == null;
        case REGISTRATION_FAILED:
            return message == null;
        case UNREGISTERED:
            return text == null && message == null;
        case MESSAGE:
            return text == null && message != null;
        default:
            return false;
        }
    }
}
