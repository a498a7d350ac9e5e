// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Intent;
import android.util.Log;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.TreeSet;
import java.util.zip.CRC32;
import java.util.zip.Deflater;
import java.util.zip.Inflater;

/**
 * Arbitrary bytes as the event store, from a seeded random source, so that
 * every case can be made again from its seed.
 *
 * Three kinds of case:
 * - decode: random bytes, and real event files cut, extended, spliced and
 *   changed (half of them with a checksum that matches again, so that the
 *   parser behind the checksum is reached). Nothing throws, and whatever is
 *   read as an event is exactly the file that the store writes for it.
 * - round trip: random events up to and past every limit. What the store
 *   agrees to write, a later process reads back as it was.
 * - store: a folder of real event files, damaged at random (cut, bits
 *   flipped, spliced, copied, renamed, deleted, replaced by folders, junk
 *   temporary files, files under odd names), then a new process whose
 *   receiver takes a few more events, and one that delivers everything.
 *   No exception leaves the receiver; no event is delivered twice; nothing
 *   is delivered that was not written; every event whose file was not
 *   touched, and every event received after the damage, is delivered, each
 *   token's in the order they arrived; a later process finds nothing left.
 *
 * Every input that once failed is kept as a file in the folder named by the
 * first argument and replayed first. A failure found here prints its seed
 * and case number, and is shrunk and written to the findings folder, ready
 * to be kept there.
 *
 * Arguments: FIXED_CASES_FOLDER [--seed=N|random] [--cases=N] [--seconds=S]
 * [--case=I] [--findings=FOLDER]. The suite runs the default seed's first
 * cases; a long run by hand: --seed=random --seconds=600.
 */
public final class EventStoreFuzzTest {
    static final long DEFAULT_SEED = 0x5eed_7e1d_e0e5_70eL;
    static final int DEFAULT_CASES = 16_000;
    /** One case in this many is a store case: they cost a folder each. */
    static final int STORE_EVERY = 32;

    /**
     * When the events in the folder arrived: the receiver stamps the events
     * it takes with the system's time, so the store's clock is the system's,
     * and a time ahead of it keeps the files' events from ever being too old
     * (a clock set back makes them younger), whenever a case is run again.
     */
    static final long NOW = 4_000_000_000_000L;
    static final long HOUR = 60 * 60 * 1000;
    static final String DISTRIBUTOR = "org.example.distributor";
    static final String[] TOKENS = { "5b0e1c7a-fuzz-token-one", "c2d94f60-fuzz-token-two" };
    static final String SUFFIX = ".event";
    static final String TEMPORARY = ".tmp";

    enum Kind { DECODE, ROUND_TRIP, STORE }

    /** A file or folder in the store's folder. */
    static final class Entry {
        final String name;
        final byte[] bytes; // null: a folder
        final boolean nonEmpty; // a folder with a file inside
        final boolean intact; // a real event file under its own name, untouched

        Entry(String name, byte[] bytes, boolean nonEmpty, boolean intact) {
            this.name = name;
            this.bytes = bytes;
            this.nonEmpty = nonEmpty;
            this.intact = intact;
        }
    }

    static final class Case {
        final Kind kind;
        byte[] data; // DECODE
        EventStore.Event event; // ROUND_TRIP
        // STORE: the folder, then what a new process receives.
        final List<Entry> files = new ArrayList<>();
        final List<EventStore.Event> received = new ArrayList<>();
        boolean libraryMissing;
        boolean sameProcess; // delivered by the process that received

        Case(Kind kind) {
            this.kind = kind;
        }

        Case copy() {
            Case c = new Case(kind);
            c.data = data;
            c.event = event;
            c.files.addAll(files);
            c.received.addAll(received);
            c.libraryMissing = libraryMissing;
            c.sameProcess = sameProcess;
            return c;
        }
    }

    private static File base;
    private static int folders;

    public static void main(String[] args) throws Exception {
        long seed = DEFAULT_SEED;
        long cases = DEFAULT_CASES;
        long seconds = 0;
        long only = -1;
        File findings = new File("fuzz-findings");
        for (int i = 1; i < args.length; i++) {
            String a = args[i];
            if (a.startsWith("--seed=")) {
                String v = a.substring(7);
                seed = v.equals("random") ? new java.security.SecureRandom().nextLong() : Long.decode(v);
            } else if (a.startsWith("--cases=")) {
                cases = Long.parseLong(a.substring(8));
            } else if (a.startsWith("--seconds=")) {
                seconds = Long.parseLong(a.substring(10));
                cases = Long.MAX_VALUE;
            } else if (a.startsWith("--case=")) {
                only = Long.parseLong(a.substring(7));
            } else if (a.startsWith("--findings=")) {
                findings = new File(a.substring(11));
            } else {
                throw new IllegalArgumentException("unknown argument " + a);
            }
        }
        base = workFolder();

        File[] fixed = new File(args[0]).listFiles((d, n) -> n.endsWith(".case"));
        Check.isTrue("the fixed cases are there", fixed != null && fixed.length > 0);
        Arrays.sort(fixed == null ? new File[0] : fixed);
        for (File f : fixed == null ? new File[0] : fixed) {
            String failure;
            try {
                failure = run(readCase(f));
            } catch (IOException | RuntimeException e) {
                failure = "unreadable case: " + e;
            }
            Check.equal("fixed case " + f.getName(), null, failure);
        }

        long started = System.nanoTime();
        long deadline = seconds > 0 ? started + seconds * 1_000_000_000L : Long.MAX_VALUE;
        long[] counts = new long[Kind.values().length];
        int failures = 0;
        for (long i = Math.max(only, 0); i < (only >= 0 ? only + 1 : cases) && System.nanoTime() < deadline; i++) {
            Case c = generate(new Random(caseSeed(seed, i)), i);
            counts[c.kind.ordinal()]++;
            String failure = run(c);
            if (failure == null) {
                continue;
            }
            Case small = shrink(c);
            String smallFailure = run(small);
            File saved = save(findings, small, seed, i, smallFailure != null ? smallFailure : failure);
            Check.equal("case " + i + " of seed " + seed + " (rerun: --seed=" + seed + " --case=" + i + "; kept as "
                    + saved + ")", null, failure);
            if (++failures >= 10) {
                System.out.println("Stopping after 10 failing cases");
                break;
            }
        }
        System.out.printf(Locale.ROOT, "seed %d: %d decode, %d round-trip and %d store cases in %.1f s%n", seed,
                counts[0], counts[1], counts[2], (System.nanoTime() - started) / 1e9);
        System.exit(Check.finish("EventStoreFuzzTest"));
    }

    /** A folder for the stores: in memory where the system has one, since every write is synced. */
    static File workFolder() throws IOException {
        File shm = new File("/dev/shm");
        Path folder = shm.isDirectory() && shm.canWrite() ? Files.createTempDirectory(shm.toPath(), "tidewire-fuzz")
                                                          : Files.createTempDirectory("tidewire-fuzz");
        Runtime.getRuntime().addShutdownHook(new Thread(() -> Check.deleteTree(folder)));
        return folder.toFile();
    }

    /** A seed of its own for each case, so that one case can be run alone. */
    static long caseSeed(long seed, long index) {
        long z = seed + (index + 1) * 0x9e3779b97f4a7c15L;
        z = (z ^ (z >>> 30)) * 0xbf58476d1ce4e5b9L;
        z = (z ^ (z >>> 27)) * 0x94d049bb133111ebL;
        return z ^ (z >>> 31);
    }

    // --- running a case: null when it passes, what went wrong otherwise ----

    static String run(Case c) {
        try {
            switch (c.kind) {
            case DECODE:
                return runDecode(c.data);
            case ROUND_TRIP:
                return runRoundTrip(c.event);
            default:
                return runStore(c);
            }
        } catch (Throwable t) {
            return "threw " + t + stack(t);
        }
    }

    static String stack(Throwable t) {
        StringBuilder s = new StringBuilder();
        for (StackTraceElement e : t.getStackTrace()) {
            s.append("\n    at ").append(e);
            if (s.length() > 600) {
                break;
            }
        }
        return s.toString();
    }

    static String runDecode(byte[] data) throws IOException {
        EventStore.Event event;
        try {
            event = EventFormat.decode(data);
        } catch (Throwable t) {
            return "decode threw " + t + stack(t);
        }
        if (event != null) {
            byte[] again;
            try {
                again = EventFormat.encode(event);
            } catch (IOException | RuntimeException e) {
                return "read " + describe(event) + ", which the store would not write: " + e;
            }
            if (!Arrays.equals(again, data)) {
                return "read " + describe(event) + " from bytes that the store does not write for it";
            }
        }
        // The same through a file, now and then: the bytes a new process finds.
        if ((Arrays.hashCode(data) & 15) == 0) {
            File file = new File(base, "decode.event");
            Files.write(file.toPath(), data);
            EventStore.Event fromFile = EventFormat.readFile(file);
            if (!describe(fromFile).equals(describe(event))) {
                return "readFile read " + describe(fromFile) + " where decode read " + describe(event);
            }
        }
        return null;
    }

    static String runRoundTrip(EventStore.Event event) {
        byte[] written;
        try {
            written = EventFormat.encode(event);
        } catch (IllegalArgumentException e) {
            return null; // refused: add() reports FAILED and nothing is acknowledged
        } catch (IOException e) {
            return "encode failed: " + e;
        }
        EventStore.Event back = EventFormat.decode(written);
        if (!describe(back).equals(describe(event))) {
            return "the store writes " + summary(event) + " (" + written.length
                    + " bytes) but a later process reads " + summary(back);
        }
        return null;
    }

    /** Records what reaches the natives, per token, as identities. */
    static final class Natives extends LibraryStandIn {
        Set<String> claimed; // null: the library is not loaded
        final Map<String, List<String>> delivered = new LinkedHashMap<>();
        final List<String> all = new ArrayList<>();

        @Override
        public boolean claims(String token) {
            if (claimed == null) {
                throw new UnsatisfiedLinkError("'boolean org.veltro.tidewire.Library.claims(java.lang.String)'");
            }
            return claimed.contains(token);
        }

        private void record(int action, String token, String text, byte[] bytes) {
            String identity = identity(action, token, text, bytes);
            delivered.computeIfAbsent(token, t -> new ArrayList<>()).add(identity);
            all.add(identity);
        }

        @Override
        public void newEndpoint(String token, String endpoint) {
            record(EventStore.NEW_ENDPOINT, token, endpoint, null);
        }

        @Override
        public void registrationFailed(String token, String reason) {
            record(EventStore.REGISTRATION_FAILED, token, reason, null);
        }

        @Override
        public void unregistered(String token) {
            record(EventStore.UNREGISTERED, token, null, null);
        }

        @Override
        public void message(String token, byte[] message, String messageId) {
            record(EventStore.MESSAGE, token, null, message);
        }
    }

    /** What a connector sees of an event: everything but its id and arrival time. */
    static String identity(int action, String token, String text, byte[] bytes) {
        return EventStore.actionName(action) + "|" + token + "|" + text + "|"
                + (bytes == null ? "null" : Base64.getEncoder().encodeToString(bytes));
    }

    static String identity(EventStore.Event e) {
        return identity(e.action, e.token, e.text, e.bytes);
    }

    static String runStore(Case c) throws IOException {
        File root = newFolder();
        File folder = new File(root, MessageReceiver.STORE_FOLDER);
        if (!folder.mkdir()) {
            throw new IOException("cannot make " + folder);
        }
        // What the folder holds: the events in files that read back, and the
        // events whose files are untouched, by name.
        Map<String, Integer> copies = new HashMap<>();
        Set<String> tokens = new TreeSet<>(Arrays.asList(TOKENS));
        TreeSet<String> intactNames = new TreeSet<>();
        Map<String, EventStore.Event> intact = new HashMap<>();
        for (Entry f : c.files) {
            File file = new File(folder, f.name);
            if (f.bytes == null) {
                file.mkdir();
                if (f.nonEmpty) {
                    Files.write(new File(file, "inside").toPath(), new byte[] { 1 });
                }
                continue;
            }
            Files.write(file.toPath(), f.bytes);
            EventStore.Event e = EventFormat.decode(f.bytes);
            if (e != null) {
                copies.merge(identity(e), 1, Integer::sum);
                tokens.add(e.token);
                if (f.intact) {
                    intactNames.add(f.name);
                    intact.put(f.name, e);
                }
            }
        }
        Set<String> written = new HashSet<>(copies.keySet());
        for (EventStore.Event e : c.received) {
            written.add(identity(e));
            tokens.add(e.token);
        }

        synchronized (Log.class) {
            Log.lines.clear();
        }
        FakeContext app = new FakeContext();
        app.noBackupFilesDir = root;
        DistributorChoice.saveDistributor(app, DISTRIBUTOR);
        EventStore.Clock clock = System::currentTimeMillis;
        Natives natives = new Natives();
        Library.Natives previous = Library.natives;
        List<String> problems = new ArrayList<>();
        try {
            // A new process: the library is loaded or not, no connector yet.
            Library.natives = natives;
            MessageReceiver.inbox.close();
            MessageReceiver.inbox = new Inbox(clock, EventStore.Limits.DEFAULT);
            // The application registered every token that the events carry.
            for (String token : tokens) {
                MessageReceiver.registered(app, token, null);
            }
            natives.claimed = c.libraryMissing ? null : new HashSet<>();
            for (EventStore.Event e : c.received) {
                // Registered again before each: an unregistration or failure
                // ends a registration, which RegistrationRecordTest checks.
                MessageReceiver.registered(app, e.token, null);
                new MessageReceiver().onReceive(app.receiverContext(), intent(e));
            }
            if (!c.sameProcess) {
                MessageReceiver.inbox.close();
                MessageReceiver.inbox = new Inbox(clock, EventStore.Limits.DEFAULT);
            }
            // The application's connectors claim their tokens.
            natives.claimed = new HashSet<>(tokens);
            for (String token : tokens) {
                MessageReceiver.deliverStored(app, token, false);
            }
            // A later process finds nothing left.
            List<String> first = new ArrayList<>(natives.all);
            MessageReceiver.inbox.close();
            MessageReceiver.inbox = new Inbox(clock, EventStore.Limits.DEFAULT);
            for (String token : tokens) {
                MessageReceiver.deliverStored(app, token, false);
            }
            if (natives.all.size() > first.size()) {
                problems.add("a later process delivered again: " + natives.all.subList(first.size(), natives.all.size()));
            }
            int left = MessageReceiver.inbox.storedCount(new MessageReceiver.AndroidHost(app));
            if (left != 0) {
                problems.add(left + " events left in the store after every token was delivered");
            }
        } finally {
            Library.natives = previous;
            MessageReceiver.inbox.close();
            MessageReceiver.inbox = new Inbox();
        }

        // A stranger's event filed under the last names leaves no name for
        // new ones: they are refused, unacknowledged, as from a full store.
        boolean noNameLeft = false;
        synchronized (Log.class) {
            for (String line : Log.lines) {
                if (line.contains("Could not handle") || line.contains("Could not deliver stored events")) {
                    problems.add("an exception in the receiver: " + line);
                }
                noNameLeft |= line.contains("the event store has no file name left");
            }
        }
        Set<String> acks = new HashSet<>();
        for (FakeContext.Sent s : app.sent) {
            acks.add(s.intent.getStringExtra("token") + " " + s.intent.getStringExtra("id"));
        }
        Set<String> refused = new HashSet<>();
        Set<String> failures = new HashSet<>(); // told by the library, not stored
        for (EventStore.Event e : c.received) {
            boolean acknowledged = acks.contains(e.token + " " + e.id);
            if (noNameLeft && !acknowledged) {
                refused.add(identity(e));
                if (e.action == EventStore.NEW_ENDPOINT) {
                    // An endpoint that cannot be kept fails its registration
                    // at once, each time.
                    failures.add(identity(EventStore.REGISTRATION_FAILED, e.token, "INTERNAL_ERROR", null));
                }
            } else if (e.isMessage() && e.id != null && !acknowledged) {
                problems.add("not acknowledged: " + shortly(identity(e)));
            }
        }
        Map<String, Integer> times = new HashMap<>();
        for (String d : natives.all) {
            times.merge(d, 1, Integer::sum);
        }
        for (Map.Entry<String, Integer> t : times.entrySet()) {
            if (failures.contains(t.getKey())) {
                continue;
            }
            if (t.getValue() > 1) {
                problems.add("delivered " + t.getValue() + " times: " + shortly(t.getKey()));
            }
            if (!written.contains(t.getKey())) {
                problems.add("delivered what was never written: " + shortly(t.getKey()));
            }
        }
        // Each token's untouched events in the order of their names, then
        // what was received after the damage, in the order it came.
        Map<String, List<String>> expected = new LinkedHashMap<>();
        Set<String> unordered = new HashSet<>();
        for (String name : intactNames) {
            EventStore.Event e = intact.get(name);
            String id = identity(e);
            if (copies.get(id) > 1) {
                unordered.add(id); // a copy under another name may come first
            }
            expected.computeIfAbsent(e.token, t -> new ArrayList<>()).add(id);
        }
        for (EventStore.Event e : c.received) {
            String id = identity(e);
            if (refused.contains(id) && !times.containsKey(id)) {
                continue;
            }
            List<String> list = expected.computeIfAbsent(e.token, t -> new ArrayList<>());
            if (copies.containsKey(id)) {
                unordered.add(id); // sent again: it is in the store already
            }
            if (!list.contains(id)) {
                list.add(id);
            }
        }
        for (Map.Entry<String, List<String>> x : expected.entrySet()) {
            List<String> want = new ArrayList<>(x.getValue());
            for (String id : want) {
                if (!times.containsKey(id)) {
                    problems.add("never delivered: " + shortly(id));
                }
            }
            want.removeAll(unordered);
            List<String> got = new ArrayList<>(natives.delivered.getOrDefault(x.getKey(), new ArrayList<>()));
            got.retainAll(new HashSet<>(want));
            if (!got.equals(want) && problems.isEmpty()) {
                problems.add("out of order: expected " + shortly(want) + ", delivered " + shortly(got));
            }
        }
        Check.deleteTree(root.toPath());
        return problems.isEmpty() ? null : String.join("\n  ", problems);
    }

    static Intent intent(EventStore.Event e) {
        Intent intent = new Intent("org.unifiedpush.android.connector." + e.actionName()).putExtra("token", e.token);
        if (e.text != null) {
            intent.putExtra(e.action == EventStore.NEW_ENDPOINT ? "endpoint" : "reason", e.text);
        }
        if (e.bytes != null) {
            intent.putExtra("bytesMessage", e.bytes);
        }
        if (e.id != null) {
            intent.putExtra("id", e.id);
        }
        return intent;
    }

    static File newFolder() {
        File f = new File(base, "c" + folders++);
        if (!f.mkdir()) {
            throw new UncheckedIOException(new IOException("cannot make " + f));
        }
        return f;
    }

    static String describe(EventStore.Event e) {
        return e == null ? "null" : EventStoreTest.describe(e);
    }

    static String summary(EventStore.Event e) {
        if (e == null) {
            return "nothing";
        }
        return e.actionName() + " (token " + length(e.token) + ", text " + length(e.text) + ", id " + length(e.id)
                + " characters, " + (e.bytes == null ? "no" : Integer.toString(e.bytes.length)) + " bytes)";
    }

    static String length(String s) {
        return s == null ? "null" : Integer.toString(s.length());
    }

    static String shortly(Object o) {
        String s = String.valueOf(o);
        return s.length() > 160 ? s.substring(0, 160) + "..." : s;
    }

    // --- making cases -------------------------------------------------------

    static Case generate(Random r, long index) {
        if (index % STORE_EVERY == STORE_EVERY - 1) {
            return storeCase(r);
        }
        if (r.nextInt(8) == 0) {
            Case c = new Case(Kind.ROUND_TRIP);
            c.event = anyEvent(r);
            return c;
        }
        Case c = new Case(Kind.DECODE);
        c.data = decodeInput(r);
        return c;
    }

    static final int[] TEXT_SIZES = { 4096, EventFormat.MAX_TEXT_CHARS - 1, EventFormat.MAX_TEXT_CHARS,
        EventFormat.MAX_TEXT_CHARS + 1 };
    static final int[] BODY_SIZES = { 4096, EventFormat.MAX_BODY_BYTES - 1, EventFormat.MAX_BODY_BYTES,
        EventFormat.MAX_BODY_BYTES + 1 };

    /** Any event at all, of any size up to and past the limits, whether the receiver makes such or not. */
    static EventStore.Event anyEvent(Random r) {
        int action = r.nextInt(6); // 0 and 5 are no actions
        // Now and then every field at its limit at once: each fits, the sum may not.
        boolean largest = r.nextInt(8) == 0;
        return new EventStore.Event(action, anyText(r, true, largest), anyText(r, false, largest),
                anyText(r, false, largest), r.nextBoolean() ? null : anyBytes(r, largest), r.nextLong());
    }

    static String anyText(Random r, boolean token, boolean largest) {
        int pick = r.nextInt(8);
        if (pick < 2 && !token) {
            return null;
        }
        if (largest) {
            return text(r, EventFormat.MAX_TEXT_CHARS - r.nextInt(2));
        }
        if (pick == 0) {
            return null;
        }
        if (pick == 1) {
            return "";
        }
        int length = pick < 5 ? r.nextInt(40) : TEXT_SIZES[r.nextInt(TEXT_SIZES.length)];
        return text(r, length);
    }

    static byte[] anyBytes(Random r, boolean largest) {
        int length = largest ? EventFormat.MAX_BODY_BYTES - r.nextInt(2)
                             : r.nextBoolean() ? r.nextInt(64) : BODY_SIZES[r.nextInt(BODY_SIZES.length)];
        byte[] b = new byte[length];
        r.nextBytes(b);
        return b;
    }

    /** Text with what UTF-16 and modified UTF-8 trip over: NUL, lone surrogates, pairs. */
    static String text(Random r, int length) {
        char[] c = new char[length];
        // Long texts are there for their size: a few odd characters do.
        int odd = length <= 64 ? length : 64;
        if (odd < length) {
            Arrays.fill(c, 'x');
        }
        for (int n = 0; n < odd; n++) {
            int i = odd < length ? r.nextInt(length) : n;
            int pick = r.nextInt(16);
            c[i] = pick == 0 ? '\0' : pick == 1 ? (char) (0xd800 + r.nextInt(0x800)) : pick == 2 ? (char) r.nextInt(0x10000)
                                                                           : (char) ('a' + r.nextInt(26));
        }
        return new String(c);
    }

    /** An event as the receiver makes them, told apart from every other by {@code marker}. */
    static EventStore.Event event(Random r, int marker) {
        String token = TOKENS[r.nextInt(TOKENS.length)];
        String odd = r.nextInt(4) == 0 ? text(r, r.nextInt(6)) : "";
        long time = NOW - r.nextInt((int) HOUR);
        switch (r.nextInt(5)) {
        case 0:
            return new EventStore.Event(EventStore.NEW_ENDPOINT, token, "https://push.example/fuzz/" + marker + odd,
                    r.nextBoolean() ? "ep-" + marker : null, null, time);
        case 1:
            // Without a reason only its token tells it apart.
            return r.nextBoolean() ? new EventStore.Event(EventStore.REGISTRATION_FAILED, token, "NETWORK " + marker + odd,
                    null, null, time)
                                   : new EventStore.Event(EventStore.REGISTRATION_FAILED, "f-" + marker, null, null,
                                           null, time);
        case 2:
            return new EventStore.Event(EventStore.UNREGISTERED, "u-" + marker + odd, null, null, null, time);
        default:
            byte[] label = ("#" + marker + "#").getBytes(StandardCharsets.US_ASCII);
            byte[] body = new byte[label.length + (r.nextInt(8) == 0 ? r.nextInt(4096 - label.length) : r.nextInt(48))];
            r.nextBytes(body);
            System.arraycopy(label, 0, body, 0, label.length);
            return new EventStore.Event(EventStore.MESSAGE, token, null, r.nextBoolean() ? "m-" + marker + odd : null,
                    body, time);
        }
    }

    static byte[] encode(EventStore.Event e) {
        try {
            return EventFormat.encode(e);
        } catch (IOException x) {
            throw new UncheckedIOException(x);
        }
    }

    static final int[] INTERESTING = { -2, -1, 0, 1, 2, 0x7f, 0x80, 0xff, 0x7fff, 0xffff,
        EventFormat.MAX_TEXT_CHARS, EventFormat.MAX_TEXT_CHARS + 1, EventFormat.MAX_BODY_BYTES,
        EventFormat.MAX_BODY_BYTES + 1, EventFormat.MAX_FILE_BYTES, Integer.MAX_VALUE, Integer.MIN_VALUE };

    static byte[] decodeInput(Random r) {
        if (r.nextInt(5) == 0) {
            int length = r.nextInt(8) == 0 ? r.nextInt(EventFormat.MAX_FILE_BYTES + 64) : r.nextInt(64);
            byte[] b = new byte[length];
            r.nextBytes(b);
            return b;
        }
        EventStore.Event e = event(r, r.nextInt(1000));
        byte[] data = encode(e);
        List<Integer> fields = lengthFields(e);
        int mutations = 1 + r.nextInt(4);
        for (int m = 0; m < mutations; m++) {
            data = mutate(r, data, fields, e);
        }
        if (r.nextBoolean()) {
            data = withCrc(data);
        }
        return data;
    }

    /** Offsets of the counts in an event's file: token, text, id, message. */
    static List<Integer> lengthFields(EventStore.Event e) {
        List<Integer> offsets = new ArrayList<>();
        int at = 14;
        for (String s : new String[] { e.token, e.text, e.id }) {
            offsets.add(at);
            at += 4 + (s == null ? 0 : 2 * s.length());
        }
        offsets.add(at);
        return offsets;
    }

    static byte[] mutate(Random r, byte[] data, List<Integer> fields, EventStore.Event source) {
        int n = data.length;
        switch (r.nextInt(11)) {
        case 0: // cut
            return Arrays.copyOf(data, n == 0 ? 0 : r.nextInt(n));
        case 1: { // bits flipped
            byte[] d = data.clone();
            for (int i = 1 + r.nextInt(4); i > 0 && n > 0; i--) {
                d[r.nextInt(n)] ^= (byte) (1 << r.nextInt(8));
            }
            return d;
        }
        case 2: { // a byte set
            byte[] d = data.clone();
            if (n > 0) {
                d[r.nextInt(n)] = (byte) INTERESTING[r.nextInt(INTERESTING.length)];
            }
            return d;
        }
        case 3: { // a count set to a value at an edge
            byte[] d = data.clone();
            int at = fields.get(r.nextInt(fields.size()));
            if (at + 4 <= n) {
                int value = r.nextBoolean() ? INTERESTING[r.nextInt(INTERESTING.length)]
                                            : ByteBuffer.wrap(d, at, 4).getInt() + r.nextInt(5) - 2;
                ByteBuffer.wrap(d, at, 4).putInt(value);
            }
            return d;
        }
        case 4: { // bytes inserted
            int at = r.nextInt(n + 1);
            byte[] extra = new byte[1 + r.nextInt(8)];
            r.nextBytes(extra);
            return concat(Arrays.copyOf(data, at), extra, Arrays.copyOfRange(data, at, n));
        }
        case 5: { // bytes removed
            if (n == 0) {
                return data;
            }
            int at = r.nextInt(n);
            int end = Math.min(n, at + 1 + r.nextInt(8));
            return concat(Arrays.copyOf(data, at), Arrays.copyOfRange(data, end, n));
        }
        case 6: { // spliced with another event's file
            byte[] other = encode(event(r, r.nextInt(1000)));
            return concat(Arrays.copyOf(data, r.nextInt(n + 1)),
                    Arrays.copyOfRange(other, r.nextInt(other.length + 1), other.length));
        }
        case 7: // bytes appended
            return concat(data, new byte[] { (byte) r.nextInt(256) });
        case 8: { // a range repeated
            if (n == 0) {
                return data;
            }
            int at = r.nextInt(n);
            int end = Math.min(n, at + 1 + r.nextInt(16));
            return concat(Arrays.copyOf(data, end), Arrays.copyOfRange(data, at, n));
        }
        case 9: { // the version or the action changed
            byte[] d = data.clone();
            if (n > 5) {
                d[4 + r.nextInt(2)] = (byte) r.nextInt(8);
            }
            return d;
        }
        default: { // the event written again with another action
            EventStore.Event e = new EventStore.Event(1 + r.nextInt(4), source.token, source.text, source.id,
                    source.bytes, source.time);
            try {
                return EventFormat.encode(e);
            } catch (IOException | IllegalArgumentException x) {
                return data;
            }
        }
        }
    }

    static byte[] withCrc(byte[] data) {
        if (data.length < 4) {
            return data;
        }
        byte[] d = data.clone();
        CRC32 crc = new CRC32();
        crc.update(d, 0, d.length - 4);
        ByteBuffer.wrap(d, d.length - 4, 4).putInt((int) crc.getValue());
        return d;
    }

    static byte[] concat(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] p : parts) {
            out.write(p, 0, p.length);
        }
        return out.toByteArray();
    }

    static String name(long sequence, String suffix) {
        return String.format(Locale.ROOT, "%016x", sequence) + suffix;
    }

    static final String[] ODD_NAMES = {
        "7fffffffffffffff.event", "7FFFFFFFFFFFFFFF.event", "ffffffffffffffff.event", "8000000000000000.event",
        "000000000000000A.event", "000000000000000a.EVENT", "00000000000000001.event", "000000000000001.event",
        ".event", ".tmp", "0000000000000000.event.tmp", "0000000000000000.tmp.event", " 000000000000001.event",
        "-000000000000001.event", "+000000000000001.event", "0x00000000000001.event", "notes.txt",
        "0000000000000000", "7ffffffffffffffe.event", "7fffffffffffffff.tmp",
        "0000000000000000.log", "7fffffffffffffff.log", "0000000000000001.log.tmp", "0000000000000000.done",
        "0000000000000001.batch",
        "\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0661.event",
        "\uff10\uff10\uff10\uff10\uff10\uff10\uff10\uff10\uff10\uff10\uff10\uff10\uff10\uff10\uff10\uff21.event",
    };

    /** A name of the store's form: next to the others, far away, or at the end of the range. */
    static String sequenceName(Random r, long last, String suffix) {
        switch (r.nextInt(6)) {
        case 0:
            return name(Long.MAX_VALUE - r.nextInt(2), suffix);
        case 1:
            return name(r.nextLong() & Long.MAX_VALUE, suffix);
        default:
            return name(Math.max(0, last + r.nextInt(6) - 3), suffix);
        }
    }

    static Case storeCase(Random r) {
        Case c = new Case(Kind.STORE);
        LinkedHashMap<String, Entry> files = new LinkedHashMap<>();
        int marker = 0;
        long sequence = r.nextInt(4) == 0 ? r.nextInt(1 << 20) : 0;
        for (int n = r.nextInt(10); n > 0; n--) {
            String name = name(sequence, SUFFIX);
            files.put(name, new Entry(name, encode(event(r, marker++)), false, true));
            sequence += 1 + (r.nextInt(4) == 0 ? r.nextInt(3) : 0);
        }
        for (int n = r.nextInt(6); n > 0; n--) {
            marker = damage(r, files, sequence, marker);
        }
        c.files.addAll(files.values());
        List<EventStore.Event> stored = new ArrayList<>();
        for (Entry f : files.values()) {
            EventStore.Event e = f.bytes == null ? null : EventFormat.decode(f.bytes);
            if (e != null && e.isMessage() && e.id != null) {
                stored.add(e);
            }
        }
        for (int n = r.nextInt(4); n > 0; n--) {
            if (!stored.isEmpty() && r.nextInt(4) == 0) {
                // The distributor sends a message again.
                EventStore.Event e = stored.get(r.nextInt(stored.size()));
                c.received.add(new EventStore.Event(e.action, e.token, e.text, e.id, e.bytes, NOW));
            } else {
                EventStore.Event e = event(r, 1000 + marker++);
                // What the receiver makes: empty ids are none.
                c.received.add(e);
            }
        }
        c.libraryMissing = r.nextBoolean();
        c.sameProcess = r.nextBoolean();
        return c;
    }

    static Entry pick(Random r, Map<String, Entry> files) {
        List<Entry> withBytes = new ArrayList<>();
        for (Entry f : files.values()) {
            if (f.bytes != null) {
                withBytes.add(f);
            }
        }
        return withBytes.isEmpty() ? null : withBytes.get(r.nextInt(withBytes.size()));
    }

    static void put(Map<String, Entry> files, String name, byte[] bytes) {
        files.remove(name);
        files.put(name, new Entry(name, bytes, false, false));
    }

    static int damage(Random r, Map<String, Entry> files, long last, int marker) {
        Entry a = pick(r, files);
        int kind = r.nextInt(13);
        if (a == null && kind < 6) {
            kind = 6 + r.nextInt(7);
        }
        byte[] junk = new byte[r.nextInt(4) == 0 ? r.nextInt(400) : r.nextInt(24)];
        r.nextBytes(junk);
        switch (kind) {
        case 0: // cut
            put(files, a.name, Arrays.copyOf(a.bytes, a.bytes.length == 0 ? 0 : r.nextInt(a.bytes.length)));
            break;
        case 1: { // bits flipped
            byte[] d = a.bytes.clone();
            for (int i = 1 + r.nextInt(8); i > 0 && d.length > 0; i--) {
                d[r.nextInt(d.length)] ^= (byte) (1 << r.nextInt(8));
            }
            put(files, a.name, d);
            break;
        }
        case 2: { // a range overwritten
            byte[] d = a.bytes.clone();
            if (d.length > 0) {
                int at = r.nextInt(d.length);
                System.arraycopy(junk, 0, d, at, Math.min(junk.length, d.length - at));
            }
            put(files, a.name, d);
            break;
        }
        case 3: { // spliced from two files
            Entry b = pick(r, files);
            byte[] d = concat(Arrays.copyOf(a.bytes, r.nextInt(a.bytes.length + 1)),
                    Arrays.copyOfRange(b.bytes, r.nextInt(b.bytes.length + 1), b.bytes.length));
            put(files, r.nextBoolean() ? a.name : sequenceName(r, last, SUFFIX), d);
            break;
        }
        case 4: // copied under another name
            put(files, r.nextInt(3) == 0 ? pick(r, files).name : sequenceName(r, last, SUFFIX), a.bytes);
            break;
        case 5: { // something appended
            Entry b = pick(r, files);
            put(files, a.name, concat(a.bytes, r.nextBoolean() ? junk : b.bytes));
            break;
        }
        case 6: // a file of random bytes
            put(files, sequenceName(r, last, SUFFIX), junk);
            break;
        case 7: { // a temporary file left behind, or a folder in its place
            String name = sequenceName(r, last, TEMPORARY);
            if (r.nextInt(4) == 0) {
                files.remove(name);
                files.put(name, new Entry(name, null, r.nextBoolean(), false));
            } else {
                byte[] whole = encode(event(r, marker++));
                put(files, name, r.nextBoolean() ? junk : Arrays.copyOf(whole, r.nextInt(whole.length + 1)));
            }
            break;
        }
        case 8: // an odd name: random bytes, or an event of its own
            put(files, ODD_NAMES[r.nextInt(ODD_NAMES.length)], r.nextBoolean() ? junk : encode(event(r, marker++)));
            break;
        case 9: // renamed
            if (a != null) {
                files.remove(a.name);
                put(files, sequenceName(r, last, SUFFIX), a.bytes);
            }
            break;
        case 10: { // a folder where a file would be
            String name = r.nextBoolean() ? sequenceName(r, last, SUFFIX) : ODD_NAMES[r.nextInt(ODD_NAMES.length)];
            files.remove(name);
            files.put(name, new Entry(name, null, r.nextBoolean(), false));
            break;
        }
        case 11: // deleted
            if (a != null) {
                files.remove(a.name);
            }
            break;
        default: // larger than any event
            if (a != null) {
                put(files, a.name, Arrays.copyOf(a.bytes, EventFormat.MAX_FILE_BYTES + 1 + r.nextInt(64)));
            }
            break;
        }
        return marker;
    }

    // --- shrinking a failing case -------------------------------------------

    static Case shrink(Case c) {
        if (c.kind == Kind.DECODE) {
            return c;
        }
        if (c.kind == Kind.ROUND_TRIP) {
            // Fields of one repeated character or of zeros, the same sizes:
            // the kept file stays small.
            EventStore.Event e = c.event;
            String[] texts = { e.token, e.text, e.id };
            byte[] bytes = e.bytes;
            for (int i = 0; i < 4; i++) {
                String[] t = texts.clone();
                byte[] b = bytes;
                if (i < 3 && t[i] != null) {
                    t[i] = new String(new char[t[i].length()]).replace('\0', (char) ('a' + i));
                } else if (i == 3 && b != null) {
                    b = new byte[b.length];
                } else {
                    continue;
                }
                Case attempt = new Case(Kind.ROUND_TRIP);
                attempt.event = new EventStore.Event(e.action, t[0], t[1], t[2], b, e.time);
                if (run(attempt) != null) {
                    texts = t;
                    bytes = b;
                }
            }
            Case s = new Case(Kind.ROUND_TRIP);
            s.event = new EventStore.Event(e.action, texts[0], texts[1], texts[2], bytes, e.time);
            return s;
        }
        Case s = c.copy();
        boolean smaller = true;
        while (smaller) {
            smaller = false;
            for (int i = s.files.size() - 1; i >= 0; i--) {
                Case t = s.copy();
                t.files.remove(i);
                if (run(t) != null) {
                    s = t;
                    smaller = true;
                }
            }
            for (int i = s.received.size() - 1; i >= 0; i--) {
                Case t = s.copy();
                t.received.remove(i);
                if (run(t) != null) {
                    s = t;
                    smaller = true;
                }
            }
        }
        return s;
    }

    // --- the case files -----------------------------------------------------
    //
    // One case a file: "#" lines are comments; then
    //   decode DATA
    //   event ACTION TIME TOKEN TEXT ID BYTES
    //   store [library-missing] [same-process], then lines of
    //     intact NAME DATA | file NAME DATA | directory NAME | folder NAME
    //     receive ACTION TIME TOKEN TEXT ID BYTES
    // DATA: "b:" base64, or "z:" base64 of deflated bytes; "-" for none.
    // Text: "s:" and printable ASCII, or "u:" and DATA of its UTF-16 units.

    static File save(File folder, Case c, long seed, long index, String failure) {
        try {
            Files.createDirectories(folder.toPath());
            File file = new File(folder, String.format(Locale.ROOT, "%s-%016x-%d.case",
                    c.kind.name().toLowerCase(Locale.ROOT).replace('_', '-'), seed, index));
            StringBuilder s = new StringBuilder();
            s.append("# SPDX-License-Identifier: LGPL-2.1-or-later\n");
            s.append("# Found with --seed=").append(seed).append(" --case=").append(index).append(":\n");
            for (String line : failure.split("\n")) {
                s.append("#   ").append(line.trim()).append('\n');
            }
            writeCase(c, s);
            Files.write(file.toPath(), s.toString().getBytes(StandardCharsets.UTF_8));
            return file;
        } catch (IOException e) {
            System.out.println("Could not keep the case: " + e);
            return null;
        }
    }

    static void writeCase(Case c, StringBuilder s) {
        switch (c.kind) {
        case DECODE:
            s.append("decode ").append(data(c.data)).append('\n');
            break;
        case ROUND_TRIP:
            s.append("event ").append(event(c.event)).append('\n');
            break;
        default:
            s.append("store").append(c.libraryMissing ? " library-missing" : "")
                    .append(c.sameProcess ? " same-process" : "").append('\n');
            for (Entry f : c.files) {
                if (f.bytes == null) {
                    s.append(f.nonEmpty ? "folder " : "directory ").append(text(f.name)).append('\n');
                } else {
                    s.append(f.intact ? "intact " : "file ").append(text(f.name)).append(' ').append(data(f.bytes))
                            .append('\n');
                }
            }
            for (EventStore.Event e : c.received) {
                s.append("receive ").append(event(e)).append('\n');
            }
        }
    }

    static String event(EventStore.Event e) {
        return e.action + " " + e.time + " " + text(e.token) + " " + text(e.text) + " " + text(e.id) + " " + data(e.bytes);
    }

    static String data(byte[] b) {
        if (b == null) {
            return "-";
        }
        Deflater deflater = new Deflater(Deflater.BEST_COMPRESSION);
        deflater.setInput(b);
        deflater.finish();
        byte[] buffer = new byte[b.length + 64];
        int n = deflater.deflate(buffer);
        deflater.end();
        String plain = "b:" + Base64.getEncoder().encodeToString(b);
        String packed = "z:" + Base64.getEncoder().encodeToString(Arrays.copyOf(buffer, n));
        return packed.length() < plain.length() ? packed : plain;
    }

    static String text(String t) {
        if (t == null) {
            return "-";
        }
        boolean plain = !t.isEmpty();
        for (int i = 0; i < t.length(); i++) {
            plain &= t.charAt(i) > ' ' && t.charAt(i) < 0x7f;
        }
        String units = "u:" + data(t.getBytes(StandardCharsets.UTF_16BE));
        return plain && t.length() + 2 <= units.length() ? "s:" + t : units;
    }

    static byte[] parseData(String s) {
        if (s.equals("-")) {
            return null;
        }
        byte[] b = Base64.getDecoder().decode(s.substring(2));
        if (s.startsWith("b:")) {
            return b;
        }
        if (!s.startsWith("z:")) {
            throw new IllegalArgumentException("not data: " + s);
        }
        Inflater inflater = new Inflater();
        inflater.setInput(b);
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] buffer = new byte[8192];
        try {
            while (!inflater.finished()) {
                int n = inflater.inflate(buffer);
                if (n == 0 && (inflater.needsInput() || inflater.needsDictionary())) {
                    throw new IllegalArgumentException("truncated data");
                }
                out.write(buffer, 0, n);
            }
        } catch (java.util.zip.DataFormatException e) {
            throw new IllegalArgumentException(e);
        } finally {
            inflater.end();
        }
        return out.toByteArray();
    }

    static String parseText(String s) {
        if (s.equals("-")) {
            return null;
        }
        if (s.startsWith("s:")) {
            return s.substring(2);
        }
        if (!s.startsWith("u:")) {
            throw new IllegalArgumentException("not text: " + s);
        }
        return new String(parseData(s.substring(2)), StandardCharsets.UTF_16BE);
    }

    static EventStore.Event parseEvent(String[] w, int from) {
        return new EventStore.Event(Integer.parseInt(w[from]), parseText(w[from + 2]), parseText(w[from + 3]),
                parseText(w[from + 4]), parseData(w[from + 5]), Long.parseLong(w[from + 1]));
    }

    static Case readCase(File file) throws IOException {
        Case c = null;
        for (String line : Files.readAllLines(file.toPath(), StandardCharsets.UTF_8)) {
            if (line.isEmpty() || line.startsWith("#")) {
                continue;
            }
            String[] w = line.split(" ");
            switch (w[0]) {
            case "decode":
                c = new Case(Kind.DECODE);
                c.data = parseData(w[1]);
                break;
            case "event":
                c = new Case(Kind.ROUND_TRIP);
                c.event = parseEvent(w, 1);
                break;
            case "store":
                c = new Case(Kind.STORE);
                List<String> flags = Arrays.asList(w);
                c.libraryMissing = flags.contains("library-missing");
                c.sameProcess = flags.contains("same-process");
                break;
            case "intact":
            case "file":
                c.files.add(new Entry(parseText(w[1]), parseData(w[2]), false, w[0].equals("intact")));
                break;
            case "directory":
            case "folder":
                c.files.add(new Entry(parseText(w[1]), null, w[0].equals("folder"), false));
                break;
            case "receive":
                c.received.add(parseEvent(w, 1));
                break;
            default:
                throw new IllegalArgumentException("unknown line: " + line);
            }
        }
        if (c == null) {
            throw new IllegalArgumentException("no case in " + file);
        }
        return c;
    }
}
