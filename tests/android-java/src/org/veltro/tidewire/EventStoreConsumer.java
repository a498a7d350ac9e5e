// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.File;
import java.nio.ByteBuffer;

/**
 * A process of the application whose connector takes the stored messages of
 * {@link EventStoreWriter#TOKEN} over and over, as the wake process or a
 * main process with a runnable connector does: each message's id and the
 * time are printed from its handler, before the store deletes it, and every
 * warning logged.
 * StoreProcessesTest runs two of them beside a writer and kills them.
 *
 * Arguments: FOLDER [--drain]. With --drain it ends once the store has had
 * nothing for it three times in a row.
 */
public final class EventStoreConsumer {
    private EventStoreConsumer() {
    }

    public static void main(String[] args) throws Exception {
        boolean drain = args.length > 1 && args[1].equals("--drain");
        FakeContext app = new FakeContext();
        app.noBackupFilesDir = new File(args[0]);
        final int[] delivered = { 0 };
        Library.natives = new LibraryStandIn() {
            @Override
            public boolean eventsStored(String token) {
                return true; // this process takes them in its own loop
            }

            @Override
            public void message(String token, byte[] message, String messageId) {
                long id = message.length >= 8 ? ByteBuffer.wrap(message).getLong() : -1;
                // The time tells the test whether another consumer had been
                // killed before: System.nanoTime is the system's monotonic
                // clock, the same in every process.
                System.out.println(java.util.Arrays.equals(message, EventStoreWriter.body(id))
                                           ? id + " " + System.nanoTime() : "damaged");
                System.out.flush();
                delivered[0]++;
            }
        };
        MessageReceiver.inbox = new Inbox(System::currentTimeMillis,
                new EventStore.Limits(1 << 16, 1L << 30, 64, 256 * 1024, EventStore.MAX_AGE_MILLIS));
        System.out.println("ready");
        System.out.flush();
        int logged = 0;
        for (int idle = 0; !drain || idle < 3;) {
            int before = delivered[0];
            MessageReceiver.deliverStored(app, EventStoreWriter.TOKEN, true);
            synchronized (android.util.Log.class) {
                // What went wrong in the store (a call without its lock, a
                // stored message dropped) is for the test to see.
                for (; logged < android.util.Log.lines.size(); logged++) {
                    String line = android.util.Log.lines.get(logged);
                    if (line.contains("Could not") || line.startsWith("W/Tidewire: Dropping")) {
                        System.out.println("logged " + line.split("\n", 2)[0]);
                    }
                }
            }
            idle = delivered[0] == before ? idle + 1 : 0;
            Thread.sleep(1);
        }
    }
}
