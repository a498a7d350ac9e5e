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
        for (long id = Long.parseLong(first);; id++) {
            // Before the message can reach the store: the test never gives
            // an id that was tried to another writer.
            System.out.println("trying " + id);
            System.out.flush();
            int sent = app.sent.size();
            new MessageReceiver().onReceive(app.receiverContext(),
                    Scene.intent("MESSAGE", TOKEN, null, body(id), messageId(id)));
            boolean acknowledged = app.sent.size() > sent
                    && messageId(id).equals(app.sent.get(app.sent.size() - 1).intent.getStringExtra("id"));
            System.out.println(acknowledged ? Long.toString(id) : "not stored: " + id);
            System.out.flush();
        }
    }
}
