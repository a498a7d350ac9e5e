// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * Processes killed with SIGKILL while they store events, cycle after cycle,
 * over one store folder: each cycle an {@link EventStoreWriter} stores
 * messages until it is killed at a random moment, mostly in the middle of a
 * write (temporary file written, synced or renamed, or not yet).
 *
 * After each cycle the folder holds, in order, every message whose store
 * call returned in this cycle and the ones before, each file whole; of the
 * others only the one being written may be there. After the last cycle a
 * receiver in a new process delivers them all, in order, once, and leaves
 * the folder empty.
 *
 * Arguments: [--cycles=N] [--seed=N]; the suite runs 30 cycles. A long run
 * by hand: --cycles=2000.
 */
public final class EventStoreKillTest {
    private EventStoreKillTest() {
    }

    /** Records what reaches the natives of a loaded library whose connector has the writer's token. */
    static final class Natives extends LibraryStandIn {
        final List<String> delivered = new ArrayList<>();

        @Override
        public void newEndpoint(String token, String endpoint) {
            delivered.add("NEW_ENDPOINT");
        }

        @Override
        public void registrationFailed(String token, String reason) {
            delivered.add("REGISTRATION_FAILED");
        }

        @Override
        public void unregistered(String token) {
            delivered.add("UNREGISTERED");
        }

        @Override
        public void message(String token, byte[] message, String messageId) {
            long id = message.length >= 8 ? ByteBuffer.wrap(message).getLong() : -1;
            boolean intact = token.equals(EventStoreWriter.TOKEN) && Arrays.equals(message, EventStoreWriter.body(id));
            delivered.add(intact ? Long.toString(id) : "a damaged message");
        }
    }

    static Process startWriter(File root) throws IOException {
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        // A small JVM that starts on the least CPU: a writer lives for
        // milliseconds, too short for a compiler to pay.
        ProcessBuilder builder = new ProcessBuilder(java, "-Xint", "-XX:+UseSerialGC", "-XX:-UsePerfData",
                "-Xmx32m", "-cp", System.getProperty("java.class.path"),
                EventStoreWriter.class.getName(), root.getPath());
        builder.redirectError(ProcessBuilder.Redirect.INHERIT);
        return builder.start();
    }

    /** The message ids in the store, in order, as a process that starts now reads it; a message that is not the one sent is "damaged". */
    static List<String> stored(File folder) {
        List<String> ids = new ArrayList<>();
        EventStore view = new EventStore(folder, System::currentTimeMillis,
                new EventStore.Limits(1 << 16, 1L << 30, 64, 256 * 1024, EventStore.MAX_AGE_MILLIS));
        view.lock();
        try {
            for (EventStore.Entry entry : view.entries()) {
                EventStore.Event e = view.read(entry);
                boolean intact = e != null && e.isMessage() && e.id != null && e.id.startsWith("m-")
                        && Arrays.equals(e.bytes, EventStoreWriter.body(Long.parseLong(e.id.substring(2))));
                ids.add(intact ? e.id.substring(2) : "damaged " + entry.sequence);
            }
        } finally {
            view.unlock();
        }
        return ids;
    }

    public static void main(String[] args) throws Exception {
        int cycles = 30;
        long seed = 0x6b111ed5eedL;
        for (String a : args) {
            if (a.startsWith("--cycles=")) {
                cycles = Integer.parseInt(a.substring(9));
            } else if (a.startsWith("--seed=")) {
                seed = Long.decode(a.substring(7));
            } else {
                throw new IllegalArgumentException("unknown argument " + a);
            }
        }
        Random random = new Random(seed);
        File root = Check.temporaryFolder();
        File folder = new File(root, MessageReceiver.STORE_FOLDER);
        long started = System.nanoTime();

        List<String> expected = new ArrayList<>(); // the ids the store must hold, in order
        long nextId = 1;
        // Cycles killed in the middle of a write: a temporary file left
        // between its creation and its rename, or a log that ends in part of
        // a record.
        int midWrite = 0;
        int inFlightStored = 0; // cycles whose last message was stored, killed before it said so
        Process next = startWriter(root);
        for (int cycle = 1; cycle <= cycles; cycle++) {
            String where = "cycle " + cycle + " of seed " + seed;
            Process writer = next;
            BufferedReader out = new BufferedReader(
                    new InputStreamReader(writer.getInputStream(), StandardCharsets.US_ASCII));
            if (!"ready".equals(out.readLine())) {
                Check.isTrue(where + ": the writer started", false);
                writer.destroyForcibly();
                next = null;
                break;
            }
            OutputStream in = writer.getOutputStream();
            in.write((nextId + "\n").getBytes(StandardCharsets.US_ASCII));
            in.flush();
            // The next process starts while this one writes: most of a cycle
            // is a JVM's start.
            next = cycle < cycles ? startWriter(root) : null;
            // Killed after some messages and a few microseconds more, or
            // before the first one: while it opens the store, or writes.
            int messages = random.nextInt(16);
            List<Long> acknowledged = new ArrayList<>();
            for (int i = 0; i < messages; i++) {
                String line = out.readLine();
                while (line != null && line.startsWith("trying ")) {
                    line = out.readLine();
                }
                if (line == null || !line.matches("[0-9]+")) {
                    Check.equal(where + ": the writer stored a message", "an id", line);
                    break;
                }
                acknowledged.add(Long.parseLong(line));
            }
            LockSupport.parkNanos(random.nextInt(3000) * 1000L);
            // SIGKILL on Unix: no handler, no finally block runs. Through the
            // handle, which leaves the pipe open for what the writer printed.
            writer.toHandle().destroyForcibly();
            Check.isTrue(where + ": the writer ended", writer.waitFor(10, TimeUnit.SECONDS));
            Check.equal(where + ": killed by SIGKILL", 128 + 9, writer.exitValue());
            for (String line; (line = out.readLine()) != null;) {
                if (line.startsWith("trying ")) {
                    continue;
                }
                if (!line.matches("[0-9]+")) {
                    Check.equal(where + ": the writer stored a message", "an id", line);
                    continue;
                }
                acknowledged.add(Long.parseLong(line));
            }
            long inFlight = acknowledged.isEmpty() ? nextId : acknowledged.get(acknowledged.size() - 1) + 1;

            String[] names = folder.list();
            for (String name : names == null ? new String[0] : names) {
                File file = new File(folder, name);
                EventFormat.LogContent log = name.endsWith(".log")
                        ? EventFormat.decodeLog(EventFormat.readLogBytes(file, 0), 0, -1, EventFormat.MAX_BATCH_EVENTS)
                        : null;
                if (name.endsWith(".tmp") || (log != null && log.end < file.length())) {
                    midWrite++;
                    break;
                }
            }
            for (long id : acknowledged) {
                expected.add(Long.toString(id));
            }
            List<String> got = stored(folder);
            // The message being written when the process died may be there.
            if (got.size() == expected.size() + 1 && got.get(got.size() - 1).equals(Long.toString(inFlight))) {
                expected.add(Long.toString(inFlight));
                inFlightStored++;
            }
            Check.equal(where + ": the messages in the store", expected, got);
            if (!expected.equals(got)) {
                break; // the next cycles would report the same
            }
            nextId = inFlight + 1;
        }
        if (next != null) {
            next.destroyForcibly();
            next.waitFor();
        }

        // A new process whose library is loaded, with a connector for the token.
        Natives natives = new Natives();
        FakeContext app = new FakeContext();
        app.noBackupFilesDir = root;
        Library.natives = natives;
        MessageReceiver.inbox = new Inbox();
        MessageReceiver.deliverStored(app, EventStoreWriter.TOKEN, false);
        Check.equal("delivered after the last cycle: every stored message, in order, once", expected, natives.delivered);
        MessageReceiver.inbox = new Inbox();
        MessageReceiver.deliverStored(app, EventStoreWriter.TOKEN, false);
        Check.equal("a later process delivers nothing again", expected.size(), natives.delivered.size());
        String[] left = folder.list((f, name) -> !name.equals(EventStore.LOCK_FILE) && !name.equals(EventStore.CLAIMS_FOLDER));
        Check.equal("nothing left in the folder", "[]", Arrays.toString(left == null ? new String[0] : left));

        System.out.printf(Locale.ROOT, "seed %d: %d cycles, %d messages stored; %d cycles killed in the middle of a"
                + " write, %d with their last message stored but not reported; %.1f s%n", seed, cycles,
                expected.size(), midWrite, inFlightStored, (System.nanoTime() - started) / 1e9);
        System.exit(Check.finish("EventStoreKillTest"));
    }
}
