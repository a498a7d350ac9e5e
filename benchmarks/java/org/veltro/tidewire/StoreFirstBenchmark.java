// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.util.Arrays;

/**
 * What storing first costs a push that a live connector takes at once, per
 * event, against the same event handed to the natives in memory (what the
 * receiver did before), measured in turns in one run: the store's write,
 * two syncs (the file and its folder), the rename, the read back and the
 * delete, under the store's lock.
 *
 * Arguments: FOLDER (on the file system to measure) [ROUNDS]. Prints the
 * median time per event of each way and their ratio.
 */
public final class StoreFirstBenchmark {
    private StoreFirstBenchmark() {
    }

    static final String TOKEN = "{bench-0000-4000-8000-000000000001}";

    /** A connector of this process that takes what is stored at once, as the library does from its loop. */
    static final class Connector implements Library.Natives {
        Inbox inbox;
        Inbox.Host host;
        long delivered;

        @Override
        public boolean claims(String token) {
            return true;
        }

        @Override
        public boolean eventsStored(String token) {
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
        public void message(String token, byte[] message, String messageId) {
            delivered += message.length;
        }
    }

    public static void main(String[] args) throws IOException {
        File base = Files.createTempDirectory(new File(args[0]).toPath(), "store-first-").toFile();
        int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 15;
        final File store = new File(base, "tidewire-events");
        Inbox.Host host = new Inbox.Host() {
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
        Inbox inbox = new Inbox();
        Connector connector = new Connector();
        connector.inbox = inbox;
        connector.host = host;
        inbox.registered(TOKEN, null, host);
        byte[] body = new byte[4096]; // the largest message a distributor sends
        Arrays.fill(body, (byte) 7);
        int perSlice = 200;
        double[] handOver = new double[rounds];
        double[] storeFirst = new double[rounds];
        long id = 0;
        for (int round = -2; round < rounds; round++) { // two rounds to warm up
            long t0 = System.nanoTime();
            for (int i = 0; i < perSlice; i++) {
                connector.message(TOKEN, body, "m-" + (id++));
            }
            long t1 = System.nanoTime();
            for (int i = 0; i < perSlice; i++) {
                inbox.receive(new EventStore.Event(EventStore.MESSAGE, TOKEN, null, "m-" + (id++), body,
                        System.currentTimeMillis()), connector, host);
            }
            long t2 = System.nanoTime();
            if (round >= 0) {
                handOver[round] = (t1 - t0) / 1000.0 / perSlice;
                storeFirst[round] = (t2 - t1) / 1000.0 / perSlice;
            }
        }
        Arrays.sort(handOver);
        Arrays.sort(storeFirst);
        double h = handOver[rounds / 2];
        double s = storeFirst[rounds / 2];
        String[] left = store.list();
        System.out.printf("Per event, a 4096-byte MESSAGE taken at once by a live connector (median of %d rounds of %d):%n",
                rounds, perSlice);
        System.out.printf("  handed over in memory:   %10.2f us%n", h);
        System.out.printf("  stored first, then taken: %9.2f us   (%.0f x; %s left in the store)%n", s, s / h,
                left == null ? 0 : left.length);
        for (File f : base.listFiles()) {
            if (f.isDirectory()) {
                for (File g : f.listFiles()) {
                    g.delete();
                }
            }
            f.delete();
        }
        base.delete();
    }
}
