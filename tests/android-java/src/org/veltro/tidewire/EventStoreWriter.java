// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * An application process whose native library is not loaded, receiving
 * messages without end: each goes through MessageReceiver into the event
 * store in FOLDER/tidewire-events; "trying ID" is printed before, and the id
 * once onReceive has returned and the message was acknowledged, that is,
 * stored. EventStoreKillTest
 * kills it with SIGKILL at random moments.
 *
 * Argument: FOLDER. It prints "ready" once the JVM has started, and waits
 * for the first id on its standard input before it touches the folder, so
 * that the test can start the next process while the last one runs.
 */
public final class EventStoreWriter {
    static final String TOKEN = "9c4e2a17-killed-writer";
    static final String DISTRIBUTOR = "org.example.distributor";

    private EventStoreWriter() {
    }

    /** The message of an id: the id, then bytes of its own, 8 to 4103 bytes in all. */
    static byte[] body(long id) {
        byte[] body = new byte[8 + (int) ((id * 2654435761L) & 0xfff)];
        Arrays.fill(body, (byte) id);
        ByteBuffer.wrap(body).putLong(id);
        return body;
    }

    static String messageId(long id) {
        return "m-" + id;
    }

    public static void main(String[] args) throws Exception {
        FakeContext app = new FakeContext();
        app.noBackupFilesDir = new File(args[0]);
        DistributorChoice.saveDistributor(app, DISTRIBUTOR);
        MessageReceiver.registered(app, TOKEN, null);
        // The receiver's own inbox and store, but bounds that hold all the
        // cycles' messages: the default of 512 would refuse some before the
        // last cycle, and a refusal is tested elsewhere.
        MessageReceiver.inbox = new Inbox(System::currentTimeMillis,
                new EventStore.Limits(1 << 16, 1L << 30, 64, 256 * 1024, EventStore.MAX_AGE_MILLIS));
        System.out.println("ready");
        System.out.flush();
        String first = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII)).readLine();
        if (first == null) {
            return;
        }
        long start = Long.parseLong(first);
        // With THREADS, as many receivers at once (a receiver that holds
        // several broadcasts): thread t tries start + t, then every
        // THREADS-th id after it, so that their messages are committed
        // together.
        int threads = args.length > 1 ? Integer.parseInt(args[1]) : 1;
        Thread[] running = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final long from = start + t;
            running[t] = new Thread(() -> send(app, from, threads));
            running[t].start();
        }
        for (Thread t : running) {
            t.join();
        }
    }

    private static void send(FakeContext app, long from, int step) {
        for (long id = from;; id += step) {
            // Before the message can reach the store: the test never gives
            // an id that was tried to another writer.
            say("trying " + id);
            new MessageReceiver().onReceive(app.receiverContext(),
                    Scene.intent("MESSAGE", TOKEN, null, body(id), messageId(id)));
            boolean acknowledged = false;
            synchronized (app.sent) {
                for (FakeContext.Sent s : app.sent) {
                    acknowledged |= messageId(id).equals(s.intent.getStringExtra("id"));
                }
            }
            say(acknowledged ? Long.toString(id) : "not stored: " + id);
        }
    }

    private static synchronized void say(String line) {
        System.out.println(line);
        System.out.flush();
    }
}
