// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.util.Log;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.zip.CRC32;

/**
 * The event store: what it keeps comes back as it was, in order, in a later
 * process; damage to one file costs that event only; its bounds and its
 * age limit hold.
 */
public final class EventStoreTest {
    static final String TOKEN = "c3a1f0de-token-for-tests";
    static final String OTHER = "7d20e6b4-another-token";
    static final long NOW = 1_800_000_000_000L;
    static final long HOUR = 60 * 60 * 1000;

    /** A clock that tests move. */
    static final class Clock implements EventStore.Clock {
        long now = NOW;

        @Override
        public long now() {
            return now;
        }
    }

    static EventStore.Event endpoint(String token, String endpoint, String id) {
        return new EventStore.Event(EventStore.NEW_ENDPOINT, token, endpoint, id, null, NOW);
    }

    static EventStore.Event message(String token, String body, String id) {
        return new EventStore.Event(EventStore.MESSAGE, token, null, id, body.getBytes(StandardCharsets.UTF_8), NOW);
    }

    static EventStore.Event failed(String token, String reason) {
        return new EventStore.Event(EventStore.REGISTRATION_FAILED, token, reason, null, null, NOW);
    }

    static EventStore.Event unregistered(String token) {
        return new EventStore.Event(EventStore.UNREGISTERED, token, null, null, null, NOW);
    }

    static EventStore.Event at(long time, EventStore.Event e) {
        return new EventStore.Event(e.action, e.token, e.text, e.id, e.bytes, time);
    }

    /** What an event holds, as text: the same for an event and its copy from the store. */
    static String describe(EventStore.Event e) {
        if (e == null) {
            return "null";
        }
        return e.actionName() + "(" + e.token + ", " + e.text + ", " + e.id + ", "
                + (e.bytes == null ? "null" : Arrays.toString(e.bytes)) + ", " + (e.time - NOW) + ")";
    }

    static List<String> contents(EventStore store) {
        List<String> result = new ArrayList<>();
        for (EventStore.Entry entry : store.entries()) {
            result.add(describe(store.read(entry)));
        }
        return result;
    }

    /** The names in a store's folder but its lock and claims, sorted. */
    static String[] eventFiles(File folder) {
        String[] names = folder.list((f, name) -> !name.equals(EventStore.LOCK_FILE) && !name.equals(EventStore.CLAIMS_FOLDER));
        names = names == null ? new String[0] : names;
        Arrays.sort(names);
        return names;
    }

    static EventStore open(File folder, Clock clock) {
        return locked(new EventStore(folder, clock, EventStore.Limits.DEFAULT));
    }

    /** The store, locked for the rest of the row's thread (the lock is reentrant). */
    static EventStore locked(EventStore store) {
        store.lock();
        return store;
    }

    public static void main(String[] args) throws Exception {
        roundTrip();
        damagedFiles();
        everyCutAndEveryFlippedBit();
        bounds();
        expiry();
        repeatedMessages();
        unusableFolder();
        foreignEntries();
        syncedBeforeTheRename();
        durableFileAgainstHostileTemporaries();
        claimLinkedToTheLock();
        twoViews();
        previousVersion();
        fairShare();
        unregisteredTokens();
        batchFiles();
        logFiles();
        groupCommit();
        Check.logContainsNone("no log line carries a token, an endpoint or message content", TOKEN, OTHER,
                "push.example", "secret body");
        System.exit(Check.finish("EventStoreTest"));
    }

    /** Each kind of event, with awkward text, comes back from a new process as it went in, in order. */
    static void roundTrip() {
        Check.row("round trip", 21, () -> {
            File folder = Check.temporaryFolder();
            Clock clock = new Clock();
            EventStore.Event[] events = {
                endpoint(TOKEN, "https://push.example/UP?token=x", "ep-1"),
                endpoint(TOKEN, "https://push.example/\ud83c\udf0a\u0000", null),
                failed(TOKEN, null),
                failed(TOKEN, "VAPID_REQUIRED"),
                message(TOKEN, "secret body", "m-1"),
                new EventStore.Event(EventStore.MESSAGE, TOKEN, null, null, new byte[0], NOW + 1),
                new EventStore.Event(EventStore.MESSAGE, OTHER, null, "\ud800 lone", new byte[4096], NOW + 2),
                unregistered("{\u00e9\u0000}"),
            };
            EventStore store = open(folder, clock);
            List<String> expected = new ArrayList<>();
            for (EventStore.Event e : events) {
                Check.equal("round trip: stored " + describe(e), EventStore.Result.STORED, store.add(e));
                expected.add(describe(e));
            }
            Check.equal("round trip: the same process reads them", expected, contents(store));
            Check.equal("round trip: a new process reads them, in order", expected, contents(open(folder, clock)));

            String[] files = eventFiles(folder);
            Check.equal("round trip: one file per event", events.length, files.length);
            Check.isTrue("round trip: files named by arrival", files[0].equals("0000000000000000.event"));
            try {
                Check.equal("round trip: the folder is the owner's alone", "rwx------",
                        PosixFilePermissions.toString(Files.getPosixFilePermissions(folder.toPath())));
                Check.equal("round trip: a file is the owner's alone", "rw-------",
                        PosixFilePermissions.toString(Files.getPosixFilePermissions(new File(folder, files[0]).toPath())));
            } catch (IOException | UnsupportedOperationException e) {
                throw new AssertionError(e);
            }

            EventStore reopened = open(folder, clock);
            List<EventStore.Entry> mine = reopened.takeForDelivery(TOKEN);
            int ofToken = 0;
            for (EventStore.Event e : events) {
                ofToken += e.token.equals(TOKEN) ? 1 : 0;
            }
            Check.equal("round trip: a token's events", ofToken, mine.size());
            Check.equal("round trip: taken once", 0, reopened.takeForDelivery(TOKEN).size());
            reopened.remove(mine.get(0));
            reopened.release(mine.get(1));
            Check.equal("round trip: a released event is taken again", 1, reopened.takeForDelivery(TOKEN).size());
            Check.equal("round trip: a removed event is gone in a new process", events.length - 1,
                    open(folder, clock).size());
        });
    }

    interface Damage {
        void apply(File file) throws IOException;
    }

    /** A file with a matching CRC whose contents say something else. */
    static Damage rewrite(final int offset, final byte[] bytes) {
        return file -> {
            byte[] data = Files.readAllBytes(file.toPath());
            byte[] body = Arrays.copyOf(data, data.length - 4);
            System.arraycopy(bytes, 0, body, offset, bytes.length);
            Files.write(file.toPath(), withCrc(body));
        };
    }

    /** The endpoint's file with a one-byte message where it says "no message". */
    static void addMessage(File file) throws IOException {
        byte[] data = Files.readAllBytes(file.toPath());
        byte[] body = Arrays.copyOf(data, data.length - 4 - 4 + 5);
        ByteBuffer.wrap(body, data.length - 8, 5).putInt(1).put((byte) 'x');
        Files.write(file.toPath(), withCrc(body));
    }

    static byte[] withCrc(byte[] body) {
        CRC32 crc = new CRC32();
        crc.update(body);
        return ByteBuffer.allocate(body.length + 4).put(body).putInt((int) crc.getValue()).array();
    }

    /**
     * A process that died or a disk that failed leaves one file damaged: the
     * events before and after it come back, the damaged one goes with one
     * log line, and nothing throws.
     */
    static void damagedFiles() {
        // Offsets in the file of endpoint(TOKEN, ...): magic 0, version 4,
        // action 5, time 6, token length 14.
        Object[][] rows = {
            { "empty", (Damage) file -> new RandomAccessFile(file, "rw").setLength(0) },
            { "cut after the header", (Damage) file -> truncate(file, 14) },
            { "cut in the checksum", (Damage) file -> truncate(file, file.length() - 2) },
            { "one bit flipped", (Damage) file -> flip(file, 20) },
            { "bytes appended", (Damage) file -> Files.write(file.toPath(), new byte[] { 1, 2, 3 },
                    java.nio.file.StandardOpenOption.APPEND) },
            { "another magic number", rewrite(0, "XXXX".getBytes(StandardCharsets.US_ASCII)) },
            { "a later version", rewrite(4, new byte[] { 2 }) },
            { "an unknown action", rewrite(5, new byte[] { 9 }) },
            { "a token length beyond the file", rewrite(14, new byte[] { 0x7f, 0, 0, 0 }) },
            { "a negative token length", rewrite(14, new byte[] { (byte) 0xff, (byte) 0xff, 0, 0 }) },
            { "no token", rewrite(14, new byte[] { (byte) 0xff, (byte) 0xff, (byte) 0xff, (byte) 0xff }) },
            { "a message body after an endpoint", (Damage) EventStoreTest::addMessage },
            { "a folder in its place", (Damage) file -> {
                file.delete();
                file.mkdir();
            } },
            { "larger than any event", (Damage) file -> new RandomAccessFile(file, "rw")
                    .setLength(EventFormat.MAX_FILE_BYTES + 1) },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final Damage damage = (Damage) r[1];
            Check.row("damaged: " + name, 21, () -> {
                File folder = Check.temporaryFolder();
                Clock clock = new Clock();
                EventStore store = open(folder, clock);
                store.add(message(TOKEN, "first", "m-1"));
                store.add(endpoint(TOKEN, "https://push.example/damaged", "ep"));
                store.add(message(TOKEN, "third", null));
                try {
                    damage.apply(new File(folder, "0000000000000001.event"));
                } catch (IOException e) {
                    throw new AssertionError(e);
                }
                int logged = Log.lines.size();
                EventStore next = open(folder, clock);
                Check.equal("damaged: " + name + ": the others are whole",
                        Arrays.asList(describe(message(TOKEN, "first", "m-1")), describe(message(TOKEN, "third", null))),
                        contents(next));
                Check.equal("damaged: " + name + ": one log line", 1,
                        Check.logged(logged, "W/Tidewire: Dropping a stored event that cannot be read"));
                Check.equal("damaged: " + name + ": the next event follows the last", EventStore.Result.STORED,
                        next.add(unregistered(TOKEN)));
                Check.isTrue("damaged: " + name + ": new files do not reuse a name",
                        new File(folder, "0000000000000003.event").isFile());
            });
        }

        Check.row("damaged: a write cut off by the process's death", 21, () -> {
            File folder = Check.temporaryFolder();
            Clock clock = new Clock();
            EventStore store = open(folder, clock);
            store.add(message(TOKEN, "first", "m-1"));
            store.add(message(TOKEN, "second", "m-2"));
            try {
                // The new event's temporary file, half written, never renamed.
                byte[] whole = EventFormat.encode(message(TOKEN, "third", "m-3"));
                Files.write(new File(folder, "0000000000000002.tmp").toPath(), Arrays.copyOf(whole, whole.length / 2));
                // Files that are not the store's are left alone.
                Files.write(new File(folder, "notes.txt").toPath(), new byte[] { 1 });
                Files.write(new File(folder, "zzzzzzzzzzzzzzzz.event").toPath(), new byte[] { 1 });
            } catch (IOException e) {
                throw new AssertionError(e);
            }
            int logged = Log.lines.size();
            Check.equal("cut-off write: the earlier events are whole",
                    Arrays.asList(describe(message(TOKEN, "first", "m-1")), describe(message(TOKEN, "second", "m-2"))),
                    contents(open(folder, clock)));
            Check.equal("cut-off write: logged", 1,
                    Check.logged(logged, "W/Tidewire: Removing an event that was not completely written"));
            Check.isTrue("cut-off write: the temporary file is gone", !new File(folder, "0000000000000002.tmp").exists());
            Check.isTrue("cut-off write: other files stay", new File(folder, "notes.txt").exists()
                    && new File(folder, "zzzzzzzzzzzzzzzz.event").exists());
        });
    }

    static void truncate(File file, long length) throws IOException {
        try (RandomAccessFile f = new RandomAccessFile(file, "rw")) {
            f.setLength(length);
        }
    }

    static void flip(File file, int offset) throws IOException {
        byte[] data = Files.readAllBytes(file.toPath());
        data[offset] ^= 1;
        Files.write(file.toPath(), data);
    }

    /** Every prefix and every single-bit change of each kind of file is refused, never misread. */
    static void everyCutAndEveryFlippedBit() {
        Check.row("every cut and every flipped bit", 21, () -> {
            EventStore.Event[] events = {
                endpoint(TOKEN, "https://push.example/e", "ep-1"),
                failed(TOKEN, "NETWORK"),
                unregistered(TOKEN),
                message(TOKEN, "body", "m-1"),
            };
            int misread = 0;
            int cases = 0;
            for (EventStore.Event e : events) {
                byte[] whole;
                try {
                    whole = EventFormat.encode(e);
                } catch (IOException x) {
                    throw new AssertionError(x);
                }
                Check.equal("intact " + e.actionName(), describe(e), describe(EventFormat.decode(whole)));
                for (int length = 0; length < whole.length; length++) {
                    cases++;
                    if (EventFormat.decode(Arrays.copyOf(whole, length)) != null) {
                        misread++;
                    }
                }
                for (int bit = 0; bit < whole.length * 8; bit++) {
                    byte[] changed = whole.clone();
                    changed[bit / 8] ^= (byte) (1 << (bit % 8));
                    cases++;
                    if (EventFormat.decode(changed) != null) {
                        misread++;
                    }
                }
            }
            Check.equal("every cut and every flipped bit: none read as an event (of " + cases + ")", 0, misread);

            // A batch file of two messages, so that every field is cut or flipped.
            byte[] batch;
            try {
                batch = EventFormat.encodeBatch(Arrays.asList(
                        new EventFormat.Part(5, EventFormat.encode(message(TOKEN, "a", "m-1"))),
                        new EventFormat.Part(6, EventFormat.encode(message(TOKEN, "bc", "m-2")))));
            } catch (IOException x) {
                throw new AssertionError(x);
            }
            List<EventFormat.Part> intact = EventFormat.decodeBatch(batch);
            Check.equal("intact batch", "[5, 6] " + describe(message(TOKEN, "bc", "m-2")), intact == null ? null
                    : "[" + intact.get(0).sequence + ", " + intact.get(1).sequence + "] "
                            + describe(EventFormat.decode(intact.get(1).encoded)));
            int batchMisread = 0;
            for (int length = 0; length < batch.length; length++) {
                batchMisread += EventFormat.decodeBatch(Arrays.copyOf(batch, length)) != null ? 1 : 0;
            }
            for (int bit = 0; bit < batch.length * 8; bit++) {
                byte[] changed = batch.clone();
                changed[bit / 8] ^= (byte) (1 << (bit % 8));
                batchMisread += EventFormat.decodeBatch(changed) != null ? 1 : 0;
            }
            Check.equal("every cut and every flipped bit of a batch: none read", 0, batchMisread);

            // A log of two records: a cut or a flipped bit ends it at the
            // record it falls in, and never yields an event that was not
            // written.
            byte[] log;
            try {
                List<EventFormat.Part> parts = Arrays.asList(
                        new EventFormat.Part(5, EventFormat.encode(message(TOKEN, "a", "m-1"))),
                        new EventFormat.Part(6, EventFormat.encode(message(TOKEN, "bc", "m-2"))));
                byte[] records = EventFormat.encodeLogRecords(parts);
                log = Arrays.copyOf(EventFormat.logHeader(), EventFormat.LOG_HEADER_BYTES + records.length);
                System.arraycopy(records, 0, log, EventFormat.LOG_HEADER_BYTES, records.length);
            } catch (IOException x) {
                throw new AssertionError(x);
            }
            EventFormat.LogContent whole = EventFormat.decodeLog(log, 0, -1, 64);
            int firstEnds = EventFormat.LOG_HEADER_BYTES + 16 + whole.parts.get(0).encoded.length;
            Check.equal("intact log", "[5, 6] " + log.length, "[" + whole.parts.get(0).sequence + ", "
                    + whole.parts.get(1).sequence + "] " + whole.end);
            List<String> logMisread = new ArrayList<>();
            for (int length = 0; length < log.length; length++) {
                EventFormat.LogContent c = EventFormat.decodeLog(Arrays.copyOf(log, length), 0, -1, 64);
                int expected = length < EventFormat.LOG_HEADER_BYTES ? -1 : length < firstEnds ? 0 : 1;
                if ((c == null ? -1 : c.parts.size()) != expected) {
                    logMisread.add("cut at " + length);
                }
            }
            for (int bit = 0; bit < log.length * 8; bit++) {
                byte[] changed = log.clone();
                changed[bit / 8] ^= (byte) (1 << (bit % 8));
                EventFormat.LogContent c = EventFormat.decodeLog(changed, 0, -1, 64);
                int expected = bit / 8 < EventFormat.LOG_HEADER_BYTES ? -1 : bit / 8 < firstEnds ? 0 : 1;
                if ((c == null ? -1 : c.parts.size()) != expected) {
                    logMisread.add("bit " + bit);
                }
            }
            Check.equal("every cut and every flipped bit of a log: the records before it, no other", "[]",
                    logMisread.toString());
        });
    }

    static final int SMALL_EVENTS = 4;
    static final long SMALL_BYTES = 4096;

    /** A full store refuses messages; the other events use the reserve, then replace the oldest of their kind. */
    static void bounds() {
        Check.row("bounds by count", 21, () -> {
            File folder = Check.temporaryFolder();
            Clock clock = new Clock();
            EventStore store = locked(new EventStore(folder, clock, new EventStore.Limits(SMALL_EVENTS, 1 << 20, 2, 1 << 20,
                    EventStore.MAX_AGE_MILLIS)));
            store.add(endpoint(TOKEN, "https://push.example/1", null));
            for (int i = 1; i < SMALL_EVENTS; i++) {
                Check.equal("count: message " + i, EventStore.Result.STORED, store.add(message(TOKEN, "m" + i, "m-" + i)));
            }
            Check.equal("count: a message beyond the limit is refused", EventStore.Result.FULL,
                    store.add(message(TOKEN, "m4", "m-4")));
            Check.equal("count: an endpoint takes the reserve", EventStore.Result.STORED,
                    store.add(endpoint(TOKEN, "https://push.example/2", null)));
            Check.equal("count: an unregistration takes the reserve", EventStore.Result.STORED,
                    store.add(unregistered(TOKEN)));
            int logged = Log.lines.size();
            Check.equal("count: with the reserve used, the oldest other event goes", EventStore.Result.STORED,
                    store.add(failed(TOKEN, "NETWORK")));
            Check.equal("count: one log line for it", 1, Check.logged(logged,
                    "W/Tidewire: Event store full: dropping a stored NEW_ENDPOINT to make room for a newer one"));
            Check.equal("count: messages stay, in order", Arrays.asList(
                    describe(message(TOKEN, "m1", "m-1")), describe(message(TOKEN, "m2", "m-2")),
                    describe(message(TOKEN, "m3", "m-3")), describe(endpoint(TOKEN, "https://push.example/2", null)),
                    describe(unregistered(TOKEN)), describe(failed(TOKEN, "NETWORK"))), contents(store));

            EventStore messagesOnly = locked(new EventStore(Check.temporaryFolder(), clock,
                    new EventStore.Limits(2, 1 << 20, 0, 1 << 20, EventStore.MAX_AGE_MILLIS)));
            messagesOnly.add(message(TOKEN, "a", null));
            messagesOnly.add(message(TOKEN, "b", null));
            Check.equal("count: messages are never dropped for other events", EventStore.Result.FULL,
                    messagesOnly.add(unregistered(TOKEN)));
            Check.equal("count: both messages stay", 2, messagesOnly.size());
        });

        Check.row("bounds by size", 21, () -> {
            Clock clock = new Clock();
            EventStore store = locked(new EventStore(Check.temporaryFolder(), clock,
                    new EventStore.Limits(100, SMALL_BYTES, 10, 1000, EventStore.MAX_AGE_MILLIS)));
            String body = new String(new char[1000]).replace('\0', 'x');
            int stored = 0;
            while (store.add(message(TOKEN, body, "m-" + stored)) == EventStore.Result.STORED) {
                stored++;
            }
            Check.equal("size: messages up to the size limit", 3, stored);
            Check.isTrue("size: within the limit", store.bytes() <= SMALL_BYTES);
            Check.equal("size: an endpoint takes the reserve", EventStore.Result.STORED,
                    store.add(endpoint(TOKEN, "https://push.example/1", null)));
            Check.equal("size: a message larger than any event is refused", EventStore.Result.FAILED,
                    locked(new EventStore(Check.temporaryFolder(), clock, EventStore.Limits.DEFAULT))
                            .add(new EventStore.Event(EventStore.MESSAGE, TOKEN, null, null,
                                    new byte[EventFormat.MAX_BODY_BYTES + 1], NOW)));
        });
    }

    /** Events older than the limit go, with a log line, unless their token is being delivered. */
    static void expiry() {
        Check.row("expiry", 21, () -> {
            File folder = Check.temporaryFolder();
            Clock clock = new Clock();
            EventStore store = open(folder, clock);
            store.add(message(TOKEN, "old", "m-1"));
            store.add(message(OTHER, "old", "m-1"));
            clock.now = NOW + EventStore.MAX_AGE_MILLIS;
            store.add(at(clock.now, message(OTHER, "young", "m-2")));
            Check.equal("expiry: at the limit nothing goes", 3, store.size());

            clock.now = NOW + EventStore.MAX_AGE_MILLIS + 1;
            int logged = Log.lines.size();
            EventStore consumer = open(folder, clock);
            List<EventStore.Entry> claimed = consumer.takeForDelivery(TOKEN);
            Check.equal("expiry: the claimed token's old event is delivered", 1, claimed.size());
            Check.equal("expiry: the unclaimed token's old event is dropped, with a log line", 1,
                    Check.logged(logged, "W/Tidewire: Dropping a stored MESSAGE older than 96 hours"));
            EventStore other = open(folder, clock);
            other.add(at(clock.now, unregistered(OTHER)));
            Check.equal("expiry: an event in delivery elsewhere is not dropped", 3, other.size());
            other.remove(other.entries().get(other.size() - 1));
            consumer.release(claimed.get(0)); // its consumer went without delivering it

            EventStore later = open(folder, clock);
            later.add(at(clock.now, unregistered(OTHER)));
            Check.equal("expiry: a write drops old events of every token", 2, later.size());

            clock.now = NOW - 365 * 24 * HOUR; // the clock was set back
            later.add(at(clock.now, unregistered(OTHER)));
            Check.equal("expiry: a clock set back drops nothing", 3, later.size());
        });
    }

    static void repeatedMessages() {
        Check.row("repeated messages", 21, () -> {
            EventStore store = open(Check.temporaryFolder(), new Clock());
            Check.equal("repeat: first", EventStore.Result.STORED, store.add(message(TOKEN, "a", "m-1")));
            Check.equal("repeat: same token and id", EventStore.Result.DUPLICATE, store.add(message(TOKEN, "a", "m-1")));
            Check.equal("repeat: same id, other token", EventStore.Result.STORED, store.add(message(OTHER, "a", "m-1")));
            Check.equal("repeat: no id is never a repeat", EventStore.Result.STORED, store.add(message(TOKEN, "a", null)));
            Check.equal("repeat: ...twice", EventStore.Result.STORED, store.add(message(TOKEN, "a", null)));
        });
    }

    /**
     * Entries that are not the store's own never decide the next name: a
     * folder under the last name there is leaves the store working, in
     * this process and the next; junk is told about in a line or two, not
     * one per file.
     */
    static void foreignEntries() {
        Check.row("foreign entries", 21, () -> {
            File folder = Check.temporaryFolder();
            File last = new File(folder, "7fffffffffffffff.event");
            File stuck = new File(folder, "0000000000000005.tmp");
            Check.equal("foreign: folders made", true,
                    new File(last, "inside").mkdirs() && new File(stuck, "inside").mkdirs());
            try {
                for (int i = 0; i < 1000; i++) {
                    Files.write(new File(folder, String.format("%016x.event", 0x100 + i)).toPath(),
                            new byte[] {'j', 'u', 'n', 'k'});
                }
            } catch (IOException e) {
                throw new AssertionError(e);
            }
            int logged = Log.lines.size();
            EventStore store = open(folder, new Clock());
            Check.equal("foreign: stored beside a folder at the last name", EventStore.Result.STORED,
                    store.add(message(TOKEN, "a", "1")));
            Check.equal("foreign: junk and stuck entries told in a few lines", true,
                    Log.lines.size() - logged <= 3);
            // The junk files, and the folder at the last name.
            Check.equal("foreign: junk counted", 1,
                    Check.logged(logged, "W/Tidewire: Dropping 1001 stored events that cannot be read"));
            EventStore later = open(folder, new Clock());
            Check.equal("foreign: a later process stores too", EventStore.Result.STORED,
                    later.add(message(TOKEN, "b", "2")));
            Check.equal("foreign: in order", Arrays.asList(describe(message(TOKEN, "a", "1")),
                    describe(message(TOKEN, "b", "2"))), contents(open(folder, new Clock())));
            Check.equal("foreign: left alone", true, new File(last, "inside").isDirectory()
                    && new File(stuck, "inside").isDirectory());
        });
    }

    /**
     * A store that the previous version wrote: its events are read as they
     * are, an unfinished write under its old temporary name is removed, and
     * so are the lock file and the claims folder it kept beside the store.
     */
    static void previousVersion() {
        Check.row("a store of the previous version", 21, () -> {
            try {
                File parent = Check.temporaryFolder();
                File folder = new File(parent, "tidewire-events");
                folder.mkdirs();
                Files.write(new File(folder, "0000000000000003.event").toPath(),
                        EventFormat.encode(message(TOKEN, "old", "m-old")));
                Files.write(new File(folder, "0000000000000004.tmp").toPath(), new byte[] { 1 });
                Files.write(new File(parent, "tidewire-events.lock").toPath(), new byte[0]);
                File claims = new File(parent, "tidewire-events-claims");
                claims.mkdirs();
                Files.write(new File(claims, "0123456789abcdef.claims").toPath(), new byte[8]);
                Files.write(new File(parent, "other-file").toPath(), new byte[0]);
                EventStore store = open(folder, new Clock());
                Check.equal("previous version: its event is read", Arrays.asList(describe(message(TOKEN, "old", "m-old"))),
                        contents(store));
                Check.equal("previous version: a new event after it", EventStore.Result.STORED,
                        store.add(message(TOKEN, "new", "m-new")));
                Check.equal("previous version: the folder", "[0000000000000003.event, 0000000000000004.event]",
                        Arrays.toString(eventFiles(folder)));
                String[] beside = parent.list();
                Arrays.sort(beside);
                Check.equal("previous version: the old lock and claims are gone, the rest stays",
                        "[other-file, tidewire-events]", Arrays.toString(beside));
            } catch (IOException e) {
                throw new AssertionError(e);
            }
        });
    }

    /**
     * One token whose connector does not run cannot refuse everyone's
     * messages: room is kept for tokens with a live connector, and tokens
     * without one share the rest evenly.
     */
    static void fairShare() {
        Check.row("a fair share per token", 21, () -> {
            Clock clock = new Clock();
            EventStore.Limits limits = new EventStore.Limits(16, 1 << 20, 2, 1 << 20, EventStore.MAX_AGE_MILLIS);
            EventStore store = locked(new EventStore(Check.temporaryFolder(), clock, limits));
            int idle = 0;
            while (store.add(message(TOKEN, "a", "a-" + idle), false) == EventStore.Result.STORED) {
                idle++;
            }
            Check.equal("share: an idle token alone fills all but the live room", 14, idle);
            Check.equal("share: a live connector's message still fits", EventStore.Result.STORED,
                    store.add(message(OTHER, "b", "b-1"), true));
            Check.equal("share: an endpoint still fits", EventStore.Result.STORED,
                    store.add(endpoint(TOKEN, "https://push.example/1", null), false));

            EventStore shared = locked(new EventStore(Check.temporaryFolder(), clock, limits));
            int[] stored = new int[2];
            for (int i = 0; i < 20; i++) {
                String token = i % 2 == 0 ? TOKEN : OTHER;
                if (shared.add(message(token, "m", "m-" + i), false) == EventStore.Result.STORED) {
                    stored[i % 2]++;
                }
            }
            Check.equal("share: two idle tokens get half each", "[7, 7]", Arrays.toString(stored));
            Check.equal("share: a third one's live connector still gets the room kept", EventStore.Result.STORED,
                    shared.add(message("third", "c", "c-1"), true));
        });
    }

    /** Events of a token that is no longer registered go; those being delivered stay until delivered. */
    static void unregisteredTokens() {
        Check.row("tokens no longer registered", 21, () -> {
            EventStore store = open(Check.temporaryFolder(), new Clock());
            store.add(message(TOKEN, "1", "m-1"));
            store.add(message(OTHER, "2", "m-2"));
            store.add(endpoint(OTHER, "https://push.example/2", null));
            store.add(message("third", "3", "m-3"));
            List<EventStore.Entry> inDelivery = store.takeForDelivery("third");
            int logged = Log.lines.size();
            store.keepOnly(token -> token.equals(TOKEN));
            Check.equal("unregistered: only the registered token's events and those in delivery stay",
                    Arrays.asList(describe(message(TOKEN, "1", "m-1")), describe(message("third", "3", "m-3"))),
                    contents(store));
            Check.equal("unregistered: one log line", 1,
                    Check.logged(logged, "I/Tidewire: Dropping 2 stored events of tokens no longer registered"));
            store.remove(inDelivery.get(0));
        });
    }

    /** The names of the batch files in a folder, sorted. */
    static List<String> batchFiles(File folder) {
        return filesEnding(folder, ".batch");
    }

    static List<String> filesEnding(File folder, String suffix) {
        List<String> names = new ArrayList<>();
        for (String name : eventFiles(folder)) {
            if (name.endsWith(suffix)) {
                names.add(name);
            }
        }
        return names;
    }

    // Commits messages as the inbox does: staged, synced, finished; what became of each.
    static String commit(EventStore store, EventStore.Event... events) {
        boolean[] live = new boolean[events.length];
        Arrays.fill(live, true);
        EventStore.Staging staging = store.stage(Arrays.asList(events), live);
        staging.sync();
        store.finish(staging);
        return Arrays.toString(staging.results);
    }

    static List<String> describeAll(EventStore.Event... events) {
        List<String> result = new ArrayList<>();
        for (EventStore.Event e : events) {
            result.add(describe(e));
        }
        return result;
    }

    /** The desktop JVM's system calls, for a test to change one of them. */
    static class OnDesktop extends DurableFile.Platform {
        @Override
        DurableFile.Handle open(File file, boolean createNew) throws IOException {
            return DurableFile.DESKTOP.open(file, createNew);
        }

        @Override
        void syncFile(java.nio.channels.FileChannel channel) throws IOException {
            DurableFile.DESKTOP.syncFile(channel);
        }

        @Override
        void syncData(java.nio.channels.FileChannel channel) throws IOException {
            DurableFile.DESKTOP.syncData(channel);
        }

        @Override
        void syncFolder(File folder) throws IOException {
            DurableFile.DESKTOP.syncFolder(folder);
        }
    }

    /** A platform whose appends' syncs fail. */
    static final class FailingAppends extends OnDesktop {
        @Override
        void syncData(java.nio.channels.FileChannel channel) throws IOException {
            throw new IOException("EIO");
        }
    }

    /**
     * Messages committed as records appended to one log for each token and
     * process: not delivered before they are durable, read in order by
     * another view and by one that starts later; a log stays while its
     * process may append to it, though all its events went, and goes once
     * it is full and they have; a failed append is cut off, not delivered,
     * and the log takes no more.
     */
    static void logFiles() {
        Check.row("log files", 21, () -> unchecked(EventStoreTest::logFilesRow));
    }

    static void logFilesRow() throws Exception {
        File folder = Check.temporaryFolder();
        Clock clock = new Clock();
        EventStore a = open(folder, clock);
        EventStore.Event[] first = { message(TOKEN, "1", "m-1"), message(OTHER, "x", "x-1"), message(TOKEN, "2", "m-2"),
                                     message(TOKEN, "2", "m-2"), message(TOKEN, "3", "m-3") };
        boolean[] live = new boolean[first.length];
        Arrays.fill(live, true);
        EventStore.Staging staging = a.stage(Arrays.asList(first), live);
        Check.equal("log: each kept once", "[STORED, STORED, STORED, DUPLICATE, STORED]",
                Arrays.toString(staging.results));
        List<String> twoLogs = Arrays.asList("0000000000000000.log", "0000000000000003.log");
        Check.equal("log: one for each token", twoLogs, filesEnding(folder, ".log"));
        Check.equal("log: nothing delivered before it is durable", 0, a.takeForDelivery(TOKEN).size());
        staging.sync();
        a.finish(staging);
        EventStore.Event fourth = message(TOKEN, "4", "m-4");
        Check.equal("log: the next commit", "[STORED]", commit(a, fourth));
        Check.equal("log: the next commit appended to the token's log", twoLogs, filesEnding(folder, ".log"));
        EventStore b = open(folder, clock);
        Check.equal("log: another view reads them, in order", describeAll(first[0], first[2], first[4], first[1],
                fourth), contents(b));

        for (EventStore.Entry e : a.takeForDelivery(TOKEN)) {
            a.remove(e);
        }
        List<String> other = describeAll(first[1]);
        Check.equal("log: what was delivered is recorded beside it", true,
                new File(folder, "0000000000000000.done").isFile());
        Check.equal("log: the other view leaves it out", other, contents(b));
        Check.equal("log: a view that starts now leaves it out", other, contents(open(folder, clock)));
        Check.equal("log: it stays while its process may append to it", twoLogs, filesEnding(folder, ".log"));

        // Full: the next commit starts a new log, and the old one goes.
        List<EventStore.Event> rest = new ArrayList<>();
        for (int i = 4; i < EventFormat.MAX_BATCH_EVENTS; i++) {
            rest.add(message(TOKEN, "n" + i, "n-" + i));
        }
        commit(a, rest.toArray(new EventStore.Event[0]));
        Check.equal("log: filled by the next commit", twoLogs, filesEnding(folder, ".log"));
        Check.equal("log: another view reads on from where it was", 1 + rest.size(), b.size());
        for (EventStore.Entry e : a.takeForDelivery(TOKEN)) {
            a.remove(e);
        }
        EventStore.Event last = message(TOKEN, "last", "m-last");
        commit(a, last);
        List<String> newLog = Arrays.asList("0000000000000003.log", "0000000000000041.log");
        Check.equal("log: full and delivered, it goes for a new one", newLog, filesEnding(folder, ".log"));
        Check.equal("log: its record of what went goes too", false, new File(folder, "0000000000000000.done").exists());
        Check.equal("log: the other view agrees", describeAll(first[1], last), contents(b));

        // A failed sync: the records are cut off and not delivered; the
        // next commit starts another log.
        long length = new File(folder, "0000000000000041.log").length();
        DurableFile.platform = new FailingAppends();
        try {
            Check.equal("log: a failed append", "[FAILED]", commit(a, message(TOKEN, "lost", "m-lost")));
        } finally {
            DurableFile.platform = DurableFile.DESKTOP;
        }
        Check.equal("log: a failed append is cut off", length, new File(folder, "0000000000000041.log").length());
        Check.equal("log: and not delivered", describeAll(first[1], last), contents(a));
        EventStore.Event after = message(TOKEN, "after", "m-after");
        Check.equal("log: the commit after it", "[STORED]", commit(a, after));
        Check.equal("log: in a log of its own", Arrays.asList("0000000000000003.log", "0000000000000041.log",
                "0000000000000043.log"), filesEnding(folder, ".log"));
        Check.equal("log: a view that starts now reads what was kept", describeAll(first[1], last, after),
                contents(open(folder, clock)));
    }

    /**
     * Batch files, as the previous version committed messages together:
     * read in order by two views; a batch partly delivered and given back
     * is written again without what went, and what a crash leaves of that
     * rewrite holds each event once.
     */
    static void batchFiles() {
        Check.row("batch files", 21, () -> unchecked(EventStoreTest::batchFilesRow));
    }

    // A batch file as the previous version wrote it, of events numbered from first.
    static void writeBatch(File folder, long first, EventStore.Event... events) throws IOException {
        List<EventFormat.Part> parts = new ArrayList<>();
        for (EventStore.Event e : events) {
            parts.add(new EventFormat.Part(first + parts.size(), EventFormat.encode(e)));
        }
        folder.mkdirs();
        Files.write(new File(folder, String.format("%016x.batch", first)).toPath(), EventFormat.encodeBatch(parts));
    }

    interface Body {
        void run() throws Exception;
    }

    static void unchecked(Body body) {
        try {
            body.run();
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
    }

    static void batchFilesRow() throws Exception {
        {
            File folder = Check.temporaryFolder();
            Clock clock = new Clock();
            List<EventStore.Event> events = Arrays.asList(message(TOKEN, "1", "m-1"), message(TOKEN, "2", "m-2"),
                    message(TOKEN, "3", "m-3"), message(OTHER, "x", "x-1"), message(OTHER, "y", "y-1"));
            writeBatch(folder, 0, events.get(0), events.get(1), events.get(2));
            writeBatch(folder, 3, events.get(3), events.get(4));
            EventStore a = open(folder, clock);
            EventStore b = open(folder, clock);
            List<String> expected = new ArrayList<>();
            for (EventStore.Event e : events) {
                expected.add(describe(e));
            }
            Check.equal("batch: read in order", expected, contents(a));
            Check.equal("batch: another view reads them, in order", expected, contents(b));

            byte[] whole = Files.readAllBytes(new File(folder, "0000000000000000.batch").toPath());
            List<EventStore.Entry> taken = a.takeForDelivery(TOKEN);
            Check.equal("batch: taken together", 3, taken.size());
            Check.equal("batch: the other view does not take them too", 0, b.takeForDelivery(TOKEN).size());
            a.remove(taken.get(0));
            Check.equal("batch: the file stays while the rest is in delivery", Arrays.asList(
                    "0000000000000000.batch", "0000000000000003.batch"), batchFiles(folder));
            Check.equal("batch: what went is not taken by the other view", 0, b.takeForDelivery(TOKEN).size());
            Check.equal("batch: what was delivered is recorded beside it", true,
                    new File(folder, "0000000000000000.done").isFile());
            Check.equal("batch: a view that starts now leaves it out", expected.subList(1, 5),
                    contents(open(folder, clock)));
            a.release(taken.get(1));
            a.release(taken.get(2));
            Check.equal("batch: given back, written again without what went", Arrays.asList(
                    "0000000000000001.batch", "0000000000000003.batch"), batchFiles(folder));
            Check.equal("batch: the other view sees the rest", expected.subList(1, 5), contents(b));
            Check.equal("batch: the record of what was delivered goes with the file", false,
                    new File(folder, "0000000000000000.done").exists());

            // A crash between the rewrite and the delete of the old file.
            Files.write(new File(folder, "0000000000000000.batch").toPath(), whole);
            EventStore c = open(Check.temporaryFolder(), clock);
            c = open(folder, clock);
            Check.equal("batch: the newer of two files wins", expected.subList(1, 5), contents(c));
            Check.equal("batch: the older goes", Arrays.asList("0000000000000001.batch", "0000000000000003.batch"),
                    batchFiles(folder));

            // Delivered one by one, the file goes with the last.
            List<EventStore.Entry> rest = c.takeForDelivery(OTHER);
            for (EventStore.Entry e : rest) {
                c.remove(e);
            }
            Check.equal("batch: delivered, the file goes", Arrays.asList("0000000000000001.batch"),
                    batchFiles(folder));
            Check.equal("batch: the other view agrees", expected.subList(1, 3), contents(a));
        }
    }

    /** A platform whose first file sync waits until the test lets it go on. */
    static final class HeldSync extends OnDesktop {
        final java.util.concurrent.CountDownLatch entered = new java.util.concurrent.CountDownLatch(1);
        final java.util.concurrent.CountDownLatch go = new java.util.concurrent.CountDownLatch(1);
        final java.util.concurrent.atomic.AtomicInteger fileSyncs = new java.util.concurrent.atomic.AtomicInteger();

        @Override
        void syncFile(java.nio.channels.FileChannel channel) throws IOException {
            held();
            super.syncFile(channel);
        }

        @Override
        void syncData(java.nio.channels.FileChannel channel) throws IOException {
            held();
            super.syncData(channel);
        }

        private void held() throws IOException {
            if (fileSyncs.getAndIncrement() == 0) {
                entered.countDown();
                try {
                    go.await();
                } catch (InterruptedException e) {
                    throw new IOException(e);
                }
            }
        }
    }

    /**
     * Messages that arrive while a commit syncs are committed together in
     * the next one; a consumer delivers meanwhile; each message is
     * acknowledged once, after its commit, and delivered once, in order.
     */
    static void groupCommit() {
        Check.row("group commit", 21, () -> unchecked(EventStoreTest::groupCommitRow));
    }

    static void groupCommitRow() throws Exception {
        {
            File folder = Check.temporaryFolder();
            Inbox inbox = new Inbox(new Clock(), EventStore.Limits.DEFAULT);
            FolderHost host = new FolderHost(folder);
            List<String> acknowledged = host.acknowledged;
            List<String> delivered = java.util.Collections.synchronizedList(new ArrayList<>());
            Library.Natives natives = new LibraryStandIn() {
                @Override
                public boolean eventsStored(String token) {
                    return false; // delivered by the test
                }

                @Override
                public void message(String token, byte[] message, String messageId) {
                    delivered.add(new String(message, StandardCharsets.UTF_8));
                }
            };
            Check.isTrue("group: registered", inbox.registered(TOKEN, "org.example.distributor", host)
                    && inbox.registered(OTHER, "org.example.distributor", host));
            inbox.receive(message(OTHER, "other", "o-1"), natives, host);
            HeldSync held = new HeldSync();
            DurableFile.platform = held;
            List<Thread> senders = new ArrayList<>();
            try {
                Thread first = new Thread(() -> inbox.receive(message(TOKEN, "m0", "m-0"), natives, host));
                first.start();
                senders.add(first);
                held.entered.await();
                for (int i = 1; i <= 8; i++) {
                    String body = "m" + i;
                    Thread t = new Thread(() -> inbox.receive(message(TOKEN, body, "m-" + body), natives, host));
                    t.start();
                    senders.add(t);
                }
                while (inbox.waiting() < 8) {
                    Thread.sleep(1);
                }
                // The first commit still syncs: a consumer takes what is committed.
                Thread consumer = new Thread(() -> inbox.deliverStored(OTHER, natives, host));
                consumer.start();
                consumer.join(60_000);
                Check.equal("group: a consumer delivers while a commit syncs", Arrays.asList("other"),
                        new ArrayList<>(delivered));
                Check.equal("group: nothing acknowledged before its commit", Arrays.asList("o-1"),
                        new ArrayList<>(acknowledged));
                held.go.countDown();
                for (Thread t : senders) {
                    t.join(60_000);
                }
            } finally {
                held.go.countDown();
                DurableFile.platform = DurableFile.DESKTOP;
            }
            Check.equal("group: two commits, one file sync each", 2, held.fileSyncs.get());
            List<String> logs = Arrays.asList("0000000000000000.log", "0000000000000001.log");
            Check.equal("group: the eight waiting appended to the first one's log", logs, filesEnding(folder, ".log"));
            Check.equal("group: each acknowledged once", 10, new java.util.HashSet<>(acknowledged).size()
                    + acknowledged.size() - 10);
            delivered.clear();
            inbox.deliverStored(TOKEN, natives, host);
            Check.equal("group: the first first", "m0", delivered.isEmpty() ? null : delivered.get(0));
            List<String> sorted = new ArrayList<>(delivered);
            java.util.Collections.sort(sorted);
            Check.equal("group: every message once", "[m0, m1, m2, m3, m4, m5, m6, m7, m8]", sorted.toString());
            Check.equal("group: the store empty", 0, inbox.storedCount(host));
            Check.equal("group: a view that starts now finds none", 0, FolderHost.stored(folder));
        }
    }

    /**
     * Two stores on one folder, as two processes keep them: what one adds,
     * delivers or claims, the other sees at its next call, though neither
     * reads the folder again when nothing changed.
     */
    static void twoViews() {
        Check.row("two views of one folder", 21, () -> {
            File folder = Check.temporaryFolder();
            Clock clock = new Clock();
            EventStore a = open(folder, clock);
            EventStore b = open(folder, clock);
            Check.equal("views: both empty", Arrays.asList(0, 0), Arrays.asList(a.size(), b.size()));
            a.add(message(TOKEN, "1", "m-1"));
            a.add(message(TOKEN, "2", "m-2"));
            Check.equal("views: the other sees what one added", 2, b.size());
            List<EventStore.Entry> taken = b.takeForDelivery(TOKEN);
            Check.equal("views: taken by one", 2, taken.size());
            Check.equal("views: the other does not take them too", 0, a.takeForDelivery(TOKEN).size());
            b.remove(taken.get(0));
            b.release(taken.get(1));
            Check.equal("views: the other sees the delivery and the release", Arrays.asList(describe(message(TOKEN, "2", "m-2"))),
                    contents(a));
            Check.equal("views: a repeat of the delivered one is not stored again by its deliverer",
                    EventStore.Result.DUPLICATE, b.add(message(TOKEN, "1", "m-1")));
            Check.equal("views: and one still stored is not stored again by the other",
                    EventStore.Result.DUPLICATE, a.add(message(TOKEN, "2", "m-2")));
        });
        Check.row("two views: a number that went is not given again", 21, () -> {
            // A view that last looked when a log held two messages; another
            // delivers both, and the log goes; a writer that starts then
            // must not name its log, or number its messages, as those were:
            // the first view would take the new log for the old one, and
            // list the new messages as gone.
            File folder = Check.temporaryFolder();
            Clock clock = new Clock();
            EventStore writer = open(folder, clock);
            Check.equal("reuse: stored", "[STORED, STORED]",
                    commit(writer, message(TOKEN, "1", "m-1"), message(TOKEN, "2", "m-2")));
            writer.close();
            EventStore stale = open(folder, clock);
            Check.equal("reuse: the view knows both", 2, stale.size());
            EventStore other = open(folder, clock);
            for (EventStore.Entry e : other.takeForDelivery(TOKEN)) {
                other.remove(e);
            }
            Check.equal("reuse: the log went with them", 0, filesEnding(folder, ".log").size());
            EventStore next = open(folder, clock);
            commit(next, message(TOKEN, "3", "m-3"));
            int logged = Log.lines.size();
            List<String> delivered = new ArrayList<>();
            for (EventStore.Entry e : stale.takeForDelivery(TOKEN)) {
                EventStore.Event event = stale.read(e);
                if (event != null) {
                    delivered.add(new String(event.bytes, StandardCharsets.UTF_8));
                    stale.remove(e);
                }
            }
            commit(next, message(TOKEN, "4", "m-4"));
            for (EventStore.Entry e : stale.takeForDelivery(TOKEN)) {
                delivered.add(new String(stale.read(e).bytes, StandardCharsets.UTF_8));
                stale.remove(e);
            }
            Check.equal("reuse: the stale view delivers what came after, all of it", "[3, 4]", delivered.toString());
            Check.equal("reuse: and drops nothing", 0, Check.logged(logged, "W/Tidewire: Dropping"));
            Check.equal("reuse: nothing left", 0, FolderHost.stored(folder));
        });
        Check.row("two views: an event that went unseen", 21, () -> {
            // Another process took a message's file away and died before it
            // could say so: the view that took the message skips it quietly.
            File folder = Check.temporaryFolder();
            open(folder, new Clock()).add(message(TOKEN, "1", "m-1"));
            EventStore store = open(folder, new Clock());
            List<EventStore.Entry> taken = store.takeForDelivery(TOKEN);
            for (String name : eventFiles(folder)) {
                new File(folder, name).delete();
            }
            int logged = Log.lines.size();
            Check.equal("unseen: nothing to read", null, store.read(taken.get(0)));
            Check.equal("unseen: and nothing dropped", 0, Check.logged(logged, "W/Tidewire: Dropping"));
            Check.equal("unseen: no claim left", 0, store.takeForDelivery(TOKEN).size());
        });
    }

    /**
     * Without the other process excluded nothing is stored: a file where the
     * folder should be, or a folder or a link at the lock's name, makes the
     * lock throw with nothing held; every call of the store throws without
     * the lock.
     */
    static void unusableFolder() {
        Object[][] rows = {
            { "a file at the store's name", (Plant) (folder, unused) -> Files.write(folder.toPath(), new byte[] { 1 }) },
            { "a folder at the lock's name",
                (Plant) (folder, unused) -> new File(new File(folder, EventStore.LOCK_FILE), "x").mkdirs() },
            { "a link at the lock's name", (Plant) (folder, outside) -> {
                folder.mkdirs();
                Files.createSymbolicLink(new File(folder, EventStore.LOCK_FILE).toPath(), outside.toPath());
            } },
        };
        for (Object[] row : rows) {
            String name = (String) row[0];
            Check.row("unusable: " + name, 21, () -> {
                File folder = new File(Check.temporaryFolder(), "store");
                File outside = new File(Check.temporaryFolder(), "outside");
                try {
                    Files.write(outside.toPath(), new byte[0]);
                    ((Plant) row[1]).at(folder, outside);
                } catch (Exception e) {
                    throw new AssertionError(e);
                }
                EventStore store = new EventStore(folder, new Clock(), EventStore.Limits.DEFAULT);
                int logged = Log.lines.size();
                for (int attempt = 0; attempt < 2; attempt++) {
                    boolean threw = false;
                    try {
                        store.lock();
                    } catch (StoreLock.Unavailable e) {
                        threw = true;
                    }
                    Check.isTrue(name + ": the lock is refused", threw);
                    Check.isTrue(name + ": nothing held", !store.storeLock().isHeldByCurrentThread());
                }
                Check.equal(name + ": logged once", 1, Check.logged(logged, "W/Tidewire: Cannot lock the event store"));
                boolean threw = false;
                try {
                    store.add(unregistered(TOKEN));
                } catch (IllegalStateException e) {
                    threw = true;
                }
                Check.isTrue(name + ": a call without the lock throws", threw);
                Check.equal(name + ": nothing written through the link", 0L, outside.length());
            });
        }
    }

    /**
     * A claim that is a link to the lock file: reading it must not open the
     * lock file, for closing any descriptor of it drops this process's lock.
     * Another JVM tries the lock while this one holds it.
     */
    static void claimLinkedToTheLock() {
        Check.row("a claim linked to the lock file", 21, () -> {
            try {
                File folder = Check.temporaryFolder();
                EventStore store = open(folder, new Clock());
                store.add(message(TOKEN, "a", "m-1"));
                File lockFile = new File(folder, EventStore.LOCK_FILE).getAbsoluteFile();
                File claims = new File(folder, EventStore.CLAIMS_FOLDER);
                claims.mkdirs();
                Files.createSymbolicLink(new File(claims, "0123456789abcdef.claims").toPath(), lockFile.toPath());
                Check.equal("linked claim: the event is taken", 1, store.takeForDelivery(TOKEN).size());
                Check.equal("linked claim: the lock still excludes other processes", "held", probeLock(lockFile));
                store.unlock();
                Check.equal("linked claim: released", "free", probeLock(lockFile));
                store.lock();
            } catch (Exception e) {
                throw new AssertionError(e);
            }
        });
    }

    /** "held" or "free": whether another process can take the lock of {@code file}. */
    static String probeLock(File file) throws Exception {
        Process p = StoreProcessesTest.start(LockProbe.class, file.getPath());
        String answer = new java.io.BufferedReader(new java.io.InputStreamReader(p.getInputStream())).readLine();
        p.waitFor();
        return answer;
    }

    /** Tries the lock of a file once, in a process of its own. */
    public static final class LockProbe {
        public static void main(String[] args) throws Exception {
            try (java.nio.channels.FileChannel c = java.nio.channels.FileChannel.open(new File(args[0]).toPath(),
                    java.nio.file.StandardOpenOption.WRITE)) {
                java.nio.channels.FileLock lock = c.tryLock();
                System.out.println(lock == null ? "held" : "free");
            }
        }
    }

    /** A platform that records, at each file sync, the names in a folder; and fails the folder sync on request. */
    static final class Watched extends DurableFile.Platform {
        final DurableFile.Platform real;
        final File folder;
        final List<String> atSync = new ArrayList<>();
        boolean failFolderSync;

        Watched(DurableFile.Platform real, File folder) {
            this.real = real;
            this.folder = folder;
        }

        @Override
        DurableFile.Handle open(File file, boolean createNew) throws IOException {
            return real.open(file, createNew);
        }

        @Override
        void syncFile(java.nio.channels.FileChannel channel) throws IOException {
            real.syncFile(channel);
            String[] names = eventFiles(folder);
            atSync.add(Arrays.toString(names));
        }

        @Override
        void syncFolder(File f) throws IOException {
            if (failFolderSync) {
                throw new IOException("EIO");
            }
            real.syncFolder(f);
        }
    }

    /**
     * The content is on disk before the rename gives it its name, or a crash
     * right after the rename could leave a named file with nothing in it.
     */
    static void syncedBeforeTheRename() {
        Check.row("synced before the rename", 21, () -> {
            final File folder = Check.temporaryFolder();
            Watched watched = new Watched(DurableFile.DESKTOP, folder);
            DurableFile.platform = watched;
            try {
                Check.equal("synced: stored", EventStore.Result.STORED,
                        open(folder, new Clock()).add(message(TOKEN, "a", "1")));
            } finally {
                DurableFile.platform = DurableFile.DESKTOP;
            }
            Check.equal("synced: once, while the file had its temporary name",
                    Arrays.asList("[0000000000000000.event.tmp]"), watched.atSync);
            Check.equal("synced: then renamed", "[0000000000000000.event]", Arrays.toString(eventFiles(folder)));
        });
    }

    interface Plant {
        void at(File path, File outside) throws Exception;
    }

    static void mkfifo(File path) throws Exception {
        Process p = new ProcessBuilder("mkfifo", path.getPath()).inheritIO().start();
        if (p.waitFor() != 0) {
            throw new IOException("mkfifo failed");
        }
    }

    /**
     * Whatever sits at the temporary name neither blocks the write (a FIFO)
     * nor redirects it (a link): the target gets the content, mode 0600, and
     * what a link names stays as it was. Both platforms: the desktop JVM's
     * and Android's system calls (through the stand-in of android.system.Os).
     */
    static void durableFileAgainstHostileTemporaries() {
        Object[][] rows = {
            { "nothing", (Plant) (path, outside) -> { } },
            { "a FIFO", (Plant) (path, outside) -> mkfifo(path) },
            { "a link to a file elsewhere",
                (Plant) (path, outside) -> Files.createSymbolicLink(path.toPath(), outside.toPath()) },
            { "a link to nowhere",
                (Plant) (path, outside) -> Files.createSymbolicLink(path.toPath(), new File(outside + "-none").toPath()) },
            { "a dead writer's file", (Plant) (path, outside) -> Files.write(path.toPath(), new byte[] { 9, 9 }) },
        };
        DurableFile.Platform[] platforms = { DurableFile.DESKTOP, AndroidFiles.INSTANCE };
        for (DurableFile.Platform platform : platforms) {
            for (Object[] row : rows) {
                String name = (platform == DurableFile.DESKTOP ? "desktop" : "android") + ", " + row[0];
                Check.row("durable write over " + name, 21, () -> {
                    File folder = Check.temporaryFolder();
                    File target = new File(folder, "record");
                    File outside = new File(Check.temporaryFolder(), "outside");
                    DurableFile.platform = platform;
                    try {
                        Files.write(outside.toPath(), new byte[] { 7 });
                        Files.write(target.toPath(), new byte[] { 1 });
                        ((Plant) row[1]).at(new File(folder, "record" + DurableFile.TEMPORARY_SUFFIX), outside);
                        DurableFile.write(target, new byte[] { 2, 3 });
                        Check.equal(name + ": written", "[2, 3]", Arrays.toString(Files.readAllBytes(target.toPath())));
                        Check.equal(name + ": mode", "rw-------", java.nio.file.attribute.PosixFilePermissions.toString(
                                Files.getPosixFilePermissions(target.toPath())));
                        Check.equal(name + ": the linked file untouched", "[7]",
                                Arrays.toString(Files.readAllBytes(outside.toPath())));
                        Check.equal(name + ": only the target left", "[record]", Arrays.toString(folder.list()));
                    } catch (Exception e) {
                        throw new AssertionError(e);
                    } finally {
                        DurableFile.platform = DurableFile.DESKTOP;
                    }
                });
            }
        }

        Check.row("durable write fails", 21, () -> {
            File folder = Check.temporaryFolder();
            File target = new File(folder, "record");
            Watched watched = new Watched(DurableFile.DESKTOP, folder);
            DurableFile.platform = watched;
            try {
                Files.write(target.toPath(), new byte[] { 1 });
                watched.failFolderSync = true;
                boolean threw = false;
                try {
                    DurableFile.write(target, new byte[] { 2 });
                } catch (IOException e) {
                    threw = true;
                }
                Check.isTrue("folder sync fails: counts as not written", threw);
                watched.failFolderSync = false;
                // A folder that cannot be removed at the temporary name: the
                // write fails, and the target stays as it was.
                File blocker = new File(folder, "record" + DurableFile.TEMPORARY_SUFFIX);
                blocker.mkdir();
                Files.write(new File(blocker, "x").toPath(), new byte[0]);
                threw = false;
                try {
                    DurableFile.write(target, new byte[] { 3 });
                } catch (IOException e) {
                    threw = true;
                }
                Check.isTrue("a folder at the temporary name: not written", threw);
                Check.equal("a folder at the temporary name: target kept", "[2]",
                        Arrays.toString(Files.readAllBytes(target.toPath())));
            } catch (IOException e) {
                throw new AssertionError(e);
            } finally {
                DurableFile.platform = DurableFile.DESKTOP;
            }
        });
    }
}
