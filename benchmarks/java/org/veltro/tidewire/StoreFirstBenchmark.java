// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;

/**
 * What storing first costs a push that a live connector takes at once, per
 * event, measured in turns in one run against two baselines on the same
 * file system:
 * - the floor: the least durable work for one event, a 4096-byte file
 *   written, fdatasync'ed, renamed into place and its folder fsync'ed;
 * - the same event handed to the natives in memory (what the receiver did
 *   before events were stored).
 * The store is measured with no other event waiting and with 500 events of
 * a token without a connector waiting: its cost must not grow with them.
 *
 * Arguments: FOLDER... [--rounds=N] [--floor=STOREFLOOR]; one block of
 * ratios per folder (give one on the default disk and one on tmpfs,
 * /dev/shm). With --floor, the C program bench_storefloor also runs between
 * the rounds ("single": the same least durable work without a JVM), and the
 * ratios are given to it as well.
 */
public final class StoreFirstBenchmark {
    private StoreFirstBenchmark() {
    }

    static final String TOKEN = "{bench-0000-4000-8000-000000000001}";
    static final String IDLE = "{bench-0000-4000-8000-000000000002}";
    static final int WAITING = 500;

    /** A connector of this process that takes its token's events at once, as the library does from its loop. */
    static final class Connector implements Library.Natives {
        Inbox inbox;
        Inbox.Host host;
        long delivered;

        @Override
        public boolean claims(String token) {
            return TOKEN.equals(token);
        }

        @Override
        public boolean eventsStored(String token) {
            if (!TOKEN.equals(token)) {
                return false;
            }
            inbox.deliverStored(token, this, host);
            return true;
        }

        @Override
        public void newEndpoint(String token, String endpoint) {
        }

        @Override
        public void registrationFailed(String token, String reason) {
        }

        @Override
        public void unregistered(String token) {
        }

        @Override
        public void temporarilyUnavailable(String token) {
        }

        @Override
        public void message(String token, byte[] message, String messageId) {
            delivered += message.length;
        }
    }

    static Inbox.Host host(final File store) {
        return new Inbox.Host() {
            @Override
            public File storeDirectory() {
                return store;
            }

            @Override
            public File stateFolder() {
                return null;
            }

            @Override
            public void acknowledge(String token, String id, String distributor) {
            }
        };
    }

    /** A store in its own folder under {@code base}, with {@code waiting} events of a token without a connector. */
    static final class Setup {
        final Inbox inbox = new Inbox(System::currentTimeMillis,
                new EventStore.Limits(4096, 64L << 20, 64, 1L << 20, EventStore.MAX_AGE_MILLIS));
        final Inbox.Host host;
        final Connector connector = new Connector();
        long id;

        Setup(File base, String name, int waiting, byte[] body) {
            host = host(new File(base, name));
            connector.inbox = inbox;
            connector.host = host;
            inbox.registered(TOKEN, null, host);
            inbox.registered(IDLE, null, host);
            for (int i = 0; i < waiting; i++) {
                inbox.receive(event(IDLE, body), connector, host);
            }
            if (inbox.storedCount(host) != waiting) {
                throw new IllegalStateException("expected " + waiting + " waiting, found " + inbox.storedCount(host));
            }
        }

        EventStore.Event event(String token, byte[] body) {
            return new EventStore.Event(EventStore.MESSAGE, token, null, "m-" + (id++), body, System.currentTimeMillis());
        }

        void receive(byte[] body) {
            inbox.receive(event(TOKEN, body), connector, host);
        }
    }

    public static void main(String[] args) throws IOException {
        int rounds = 9;
        String floorProgram = null;
        java.util.List<File> folders = new java.util.ArrayList<>();
        for (String a : args) {
            if (a.startsWith("--rounds=")) {
                rounds = Integer.parseInt(a.substring(9));
            } else if (a.startsWith("--floor=")) {
                floorProgram = a.substring(8);
            } else {
                folders.add(new File(a));
            }
        }
        for (File folder : folders) {
            run(folder, rounds, floorProgram);
        }
    }

    static void run(File folder, int rounds, String floorProgram) throws IOException {
        File base = Files.createTempDirectory(folder.toPath(), "store-first-").toFile();
        byte[] body = new byte[4096]; // the largest message a distributor sends
        Arrays.fill(body, (byte) 7);
        File floorFolder = new File(base, "floor");
        floorFolder.mkdir();
        Setup empty = new Setup(base, "store-0", 0, body);
        Setup loaded = new Setup(base, "store-" + WAITING, WAITING, body);
        int perSlice = 50;
        double[] floor = new double[rounds];
        double[] cFloor = new double[rounds];
        double[] handOver = new double[rounds];
        double[] store0 = new double[rounds];
        double[] storeN = new double[rounds];
        long floorNames = 0;
        // Interleaved slices, two rounds to warm up: a disk's moods fall on all alike.
        for (int round = -2; round < rounds; round++) {
            long t0 = System.nanoTime();
            for (int i = 0; i < perSlice; i++) {
                floorEvent(floorFolder, floorNames++, body);
            }
            long t1 = System.nanoTime();
            for (int i = 0; i < perSlice; i++) {
                empty.connector.message(TOKEN, body, "m-" + i);
            }
            long t2 = System.nanoTime();
            for (int i = 0; i < perSlice; i++) {
                empty.receive(body);
            }
            long t3 = System.nanoTime();
            for (int i = 0; i < perSlice; i++) {
                loaded.receive(body);
            }
            long t4 = System.nanoTime();
            for (File f : floorFolder.listFiles()) {
                f.delete();
            }
            double c = floorProgram == null ? 0 : cFloor(floorProgram, folder, perSlice);
            if (round >= 0) {
                floor[round] = (t1 - t0) / 1000.0 / perSlice;
                cFloor[round] = c;
                handOver[round] = (t2 - t1) / 1000.0 / perSlice;
                store0[round] = (t3 - t2) / 1000.0 / perSlice;
                storeN[round] = (t4 - t3) / 1000.0 / perSlice;
            }
        }
        double f = median(floor);
        double h = median(handOver);
        double s0 = median(store0);
        double sN = median(storeN);
        System.out.printf("%s: a 4096-byte MESSAGE taken at once by a live connector, per event"
                + " (median of %d interleaved rounds of %d):%n", folder, rounds, perSlice);
        System.out.printf("  floor (write, fdatasync, rename, folder fsync): %9.1f us%n", f);
        System.out.printf("  handed over in memory:                          %9.1f us%n", h);
        System.out.printf("  store first, nothing waiting:                   %9.1f us   %.2f x the floor%n", s0, s0 / f);
        System.out.printf("  store first, %d events waiting:                %9.1f us   %.2f x the floor (%.2f x the store"
                + " with nothing waiting)%n", WAITING, sN, sN / f, sN / s0);
        if (floorProgram != null) {
            double cf = median(cFloor);
            System.out.printf("  the same floor in C (storefloor single, p50):  %9.1f us; the store %.2f x it with nothing"
                    + " waiting, %.2f x with %d waiting%n", cf, s0 / cf, sN / cf, WAITING);
        }
        double together = concurrent(empty, WRITERS, 4 * perSlice, body);
        System.out.printf("  store first, %d writers at once:                %9.1f us   %.2f x the floor: %.1f events"
                + " stored and delivered in the floor's time for one%n", WRITERS, together, together / f, f / together);
        System.out.printf("  left in the stores: %d and %d events%n", empty.inbox.storedCount(empty.host),
                loaded.inbox.storedCount(loaded.host));
        delete(base);
    }

    static final int WRITERS = 8;

    // Microseconds per event with {@code writers} threads storing at once
    // (as the loopback's senders do), each {@code each} messages: what
    // committing waiting messages together gains.
    static double concurrent(Setup setup, int writers, int each, byte[] body) {
        Thread[] threads = new Thread[writers];
        long t0 = System.nanoTime();
        for (int w = 0; w < writers; w++) {
            final int writer = w;
            threads[w] = new Thread(() -> {
                for (int i = 0; i < each; i++) {
                    setup.inbox.receive(new EventStore.Event(EventStore.MESSAGE, TOKEN, null,
                            "w" + writer + "-" + i, body, System.currentTimeMillis()), setup.connector, setup.host);
                }
            });
            threads[w].start();
        }
        for (Thread t : threads) {
            try {
                t.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        return (System.nanoTime() - t0) / 1000.0 / (writers * each);
    }

    // The C floor's p50 per event for one event a file, in microseconds.
    static double cFloor(String program, File folder, int events) throws IOException {
        Process p = new ProcessBuilder(program, folder.getPath(), Integer.toString(Math.max(32, events)), "4096")
                .redirectErrorStream(true).start();
        double result = Double.NaN;
        try (java.io.BufferedReader out = new java.io.BufferedReader(new java.io.InputStreamReader(p.getInputStream()))) {
            for (String line; (line = out.readLine()) != null;) {
                java.util.regex.Matcher m = java.util.regex.Pattern.compile("^floor single +per_event_us p50=([0-9.]+)")
                        .matcher(line);
                if (m.find()) {
                    result = Double.parseDouble(m.group(1));
                }
            }
        }
        try {
            p.waitFor();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        if (Double.isNaN(result)) {
            throw new IOException(program + " printed no floor");
        }
        return result;
    }

    // The least durable work that keeps one event through a power cut.
    static void floorEvent(File folder, long name, byte[] body) throws IOException {
        File temporary = new File(folder, name + ".tmp");
        try (FileChannel c = FileChannel.open(temporary.toPath(), StandardOpenOption.CREATE_NEW,
                StandardOpenOption.WRITE)) {
            ByteBuffer buffer = ByteBuffer.wrap(body);
            while (buffer.hasRemaining()) {
                c.write(buffer);
            }
            c.force(false);
        }
        if (!temporary.renameTo(new File(folder, Long.toString(name)))) {
            throw new IOException("rename failed");
        }
        DurableFile.DESKTOP.syncFolder(folder);
    }

    static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }

    static void delete(File f) {
        File[] children = f.listFiles();
        if (children != null) {
            for (File c : children) {
                delete(c);
            }
        }
        f.delete();
    }
}
