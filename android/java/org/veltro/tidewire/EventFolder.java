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
    private static final int NAME_DIGITS = 16;

    private final File directory;
    private final List<EventStore.Entry> entries = new ArrayList<>(); // in arrival order
    private final Map<Long, EventStore.Entry> known = new HashMap<>();
    private final Map<Integer, List<Long>> checksums = new HashMap<>(); // of the entries, by CRC
    private final Map<String, Integer> messageIds = new HashMap<>(); // of the stored messages, by token and id
    private final Map<String, long[]> perToken = new HashMap<>(); // stored messages of a token: count, bytes
    private final Set<Long> unreadable = new HashSet<>(); // files that could not be deleted
    private final Set<String> stuck = new HashSet<>(); // unfinished writes that cannot be deleted, told once
    private long bytes;
    private long nextSequence; // -1: an event holds the last name there is
    private boolean prepared;

    EventFolder(File directory) {
        this.directory = directory;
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
        return file(entry.sequence, SUFFIX).exists();
    }

    /** The event of an entry; null when its file cannot be read. */
    EventStore.Event read(EventStore.Entry entry) {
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

    /** Deletes an event's file and forgets it. */
    void delete(EventStore.Entry entry) {
        if (entries.remove(entry)) {
            forget(entry);
        }
        deleteFile(file(entry.sequence, SUFFIX));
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
        for (Iterator<EventStore.Entry> it = entries.iterator(); it.hasNext();) {
            EventStore.Entry e = it.next();
            if (!present.contains(e.sequence)) {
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
        if (!fresh.isEmpty()) {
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
