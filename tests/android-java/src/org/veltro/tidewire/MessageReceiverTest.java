// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Intent;
import android.util.Log;

import java.io.File;
import java.io.Serializable;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/** What the distributor sends, as it reaches the natives. */
public final class MessageReceiverTest {
    static final String DISTRIBUTOR = "org.example.distributor";
    static final String TOKEN = "9c0d5e2f-token-for-tests";
    static final String ENDPOINT = "https://push.example.net/UP?token=secret-endpoint-path";
    static final byte[] BODY = { 0x1f, (byte) 0x8b, 0x00, 0x7f, (byte) 0xff, 0x41 };

    /** Stands in for the natives and records each call with its arguments. */
    static final class Recorder extends LibraryStandIn {
        final List<String> calls = new ArrayList<>();
        /** Tokens that a live connector has claimed; null: the library is not loaded. */
        Set<String> claimed = new HashSet<>(Arrays.asList(TOKEN));

        @Override
        public boolean claims(String token) {
            if (claimed == null) {
                throw new UnsatisfiedLinkError("'boolean org.veltro.tidewire.Library.claims(java.lang.String)'");
            }
            return claimed.contains(token);
        }

        @Override
        public void newEndpoint(String token, String endpoint) {
            calls.add("newEndpoint(" + token + ", " + endpoint + ")");
        }

        @Override
        public void registrationFailed(String token, String reason) {
            calls.add("registrationFailed(" + token + ", " + reason + ")");
        }

        @Override
        public void unregistered(String token) {
            calls.add("unregistered(" + token + ")");
        }

        @Override
        public void message(String token, byte[] message, String messageId) {
            calls.add("message(" + token + ", " + Arrays.toString(message) + ", " + messageId + ")");
        }

        @Override
        public void temporarilyUnavailable(String token) {
            calls.add("temporarilyUnavailable(" + token + ")");
        }
    }

    /** A reason of a type that the application does not know. */
    enum ForeignReason { NETWORK }

    static Intent intent(String action) {
        return new Intent(action).putExtra(Distributor.EXTRA_TOKEN, TOKEN);
    }

    static String bytes(byte[] b) {
        return Arrays.toString(b);
    }

    public static void main(String[] args) {
        incomingActions();
        defensiveReading();
        nativesFailing();
        keptUntilAConnectorTakesThem();
        fullStore();
        repeatedMessages();
        interruptedDelivery();
        receiverNotHeldByADelivery();
        acknowledgedToTheTokensDistributor();
        durableBeforeAcknowledged();
        Check.logContainsNone("no log line carries a token, an endpoint or message content", TOKEN, ENDPOINT,
                "secret-endpoint-path", "héllo");
        System.exit(Check.finish("MessageReceiverTest"));
    }

    static void incomingActions() {
        final String ack = DISTRIBUTOR + " " + Distributor.ACTION_MESSAGE_ACK + " id=ep-1 token=" + TOKEN;
        Object[][] rows = {
            // name, intent, saved distributor, native calls, broadcasts sent
            { "NEW_ENDPOINT, acknowledged to the distributor in use",
              intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT).putExtra("id", "ep-1"),
              DISTRIBUTOR, "[newEndpoint(" + TOKEN + ", " + ENDPOINT + ")]", "[" + ack + "]" },
            { "NEW_ENDPOINT without an id is not acknowledged",
              intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT),
              DISTRIBUTOR, "[newEndpoint(" + TOKEN + ", " + ENDPOINT + ")]", "[]" },
            { "NEW_ENDPOINT with an id but no distributor in use",
              intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT).putExtra("id", "ep-1"),
              null, "[newEndpoint(" + TOKEN + ", " + ENDPOINT + ")]", "[]" },
            { "REGISTRATION_FAILED with a reason",
              intent(MessageReceiver.ACTION_REGISTRATION_FAILED).putExtra("reason", "VAPID_REQUIRED"),
              DISTRIBUTOR, "[registrationFailed(" + TOKEN + ", VAPID_REQUIRED)]", "[]" },
            { "REGISTRATION_FAILED without a reason",
              intent(MessageReceiver.ACTION_REGISTRATION_FAILED),
              DISTRIBUTOR, "[registrationFailed(" + TOKEN + ", null)]", "[]" },
            { "UNREGISTERED",
              intent(MessageReceiver.ACTION_UNREGISTERED),
              DISTRIBUTOR, "[unregistered(" + TOKEN + ")]", "[]" },
            { "MESSAGE, acknowledged here once stored, not by the library",
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-1"),
              DISTRIBUTOR, "[message(" + TOKEN + ", " + bytes(BODY) + ", null)]",
              "[" + DISTRIBUTOR + " " + Distributor.ACTION_MESSAGE_ACK + " id=m-1 token=" + TOKEN + "]" },
            { "MESSAGE without an id",
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY),
              DISTRIBUTOR, "[message(" + TOKEN + ", " + bytes(BODY) + ", null)]", "[]" },
            { "MESSAGE with bytes and the legacy text: the bytes",
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("message", "text"),
              DISTRIBUTOR, "[message(" + TOKEN + ", " + bytes(BODY) + ", null)]", "[]" },
            { "MESSAGE from a first-version distributor: the text as UTF-8",
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("message", "héllo").putExtra("id", "m-2"),
              DISTRIBUTOR, "[message(" + TOKEN + ", " + bytes("héllo".getBytes(StandardCharsets.UTF_8)) + ", null)]",
              "[" + DISTRIBUTOR + " " + Distributor.ACTION_MESSAGE_ACK + " id=m-2 token=" + TOKEN + "]" },
            { "MESSAGE with no bytes", intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", new byte[0]),
              DISTRIBUTOR, "[message(" + TOKEN + ", [], null)]", "[]" },
            { "TEMP_UNAVAILABLE: passed on, its suggested distributor not acted on",
              intent(MessageReceiver.ACTION_TEMP_UNAVAILABLE).putExtra("newDistributor", "org.example.other"),
              DISTRIBUTOR, "[temporarilyUnavailable(" + TOKEN + ")]", "[]" },
            { "an action of the distributor side", intent(Distributor.ACTION_REGISTER), DISTRIBUTOR, "[]", "[]" },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final Intent intent = (Intent) r[1];
            final String saved = (String) r[2];
            final String calls = (String) r[3];
            final String sent = (String) r[4];
            for (int sdk : new int[] { 21, 34 }) {
                Check.row(name, sdk, () -> deliver(name + " (API " + sdk + ")", intent, saved, calls, sent));
            }
        }
    }

    static void deliver(String name, Intent intent, String saved, String calls, String sent) {
        FakeContext context = new FakeContext();
        if (saved != null) {
            DistributorChoice.saveDistributor(context, saved);
        }
        Recorder recorder = new Recorder();
        Library.natives = recorder;
        MessageReceiver.inbox = new Inbox();
        try {
            new MessageReceiver().onReceive(context, intent);
        } finally {
            Library.natives = Library.NATIVE;
        }
        List<String> broadcasts = new ArrayList<>();
        for (FakeContext.Sent s : context.sent) {
            broadcasts.add(Check.describe(s.intent));
        }
        Check.equal(name + ": natives", calls, recorder.calls.toString());
        Check.equal(name + ": broadcasts", sent, broadcasts.toString());
    }

    /**
     * The user chose another distributor after a token was registered: what
     * still comes for that token is acknowledged to the distributor that
     * holds it, not to the saved one. Tokens of earlier versions, which were
     * not recorded, go to the saved one.
     */
    static void acknowledgedToTheTokensDistributor() {
        final String older = "org.example.older";
        Check.row("acknowledged to the token's distributor", 33, () -> {
            FakeContext context = new FakeContext();
            new Distributor(older, context).register(TOKEN, "d", "");
            DistributorChoice.saveDistributor(context, DISTRIBUTOR);
            Recorder recorder = new Recorder();
            Library.natives = recorder;
            MessageReceiver.inbox = new Inbox();
            try {
                context.sent.clear();
                new MessageReceiver().onReceive(context,
                        intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT).putExtra("id", "ep-1"));
                Check.equal("to the distributor that holds the token", older, context.sent.get(0).intent.getPackage());

                // A token of an earlier version, recorded without its
                // distributor: the saved one.
                context.sent.clear();
                new MessageReceiver().onReceive(context, intent(MessageReceiver.ACTION_NEW_ENDPOINT)
                        .putExtra("token", "other-token").putExtra("endpoint", ENDPOINT).putExtra("id", "ep-2"));
                Check.equal("a token recorded without its distributor: the saved one", DISTRIBUTOR,
                        context.sent.get(0).intent.getPackage());

                // Unregistered: what comes for it later is ignored, not acknowledged.
                new Distributor(older, context).unregister(TOKEN);
                new MessageReceiver().onReceive(context, intent(MessageReceiver.ACTION_UNREGISTERED));
                context.sent.clear();
                recorder.calls.clear();
                new MessageReceiver().onReceive(context, intent(MessageReceiver.ACTION_MESSAGE)
                        .putExtra("bytesMessage", BODY).putExtra("id", "m-late"));
                Check.equal("an unregistered token's message: not acknowledged", 0, context.sent.size());
                Check.equal("an unregistered token's message: not delivered", "[]", recorder.calls.toString());
            } finally {
                Library.natives = Library.NATIVE;
            }
        });
    }

    static void defensiveReading() {
        Intent unreadableReason = intent(MessageReceiver.ACTION_REGISTRATION_FAILED);
        unreadableReason.putExtras(bundleWithUnreadable(unreadableReason, "reason"));
        Object[][] rows = {
            // name, API level, intent, native calls
            { "NEW_ENDPOINT without a token", 21,
              new Intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT).putExtra("id", "ep-1"),
              "[]" },
            { "UNREGISTERED with an empty token (it would clear every connector)", 21,
              new Intent(MessageReceiver.ACTION_UNREGISTERED).putExtra("token", ""), "[]" },
            { "UNREGISTERED with a token that is no string", 21,
              new Intent(MessageReceiver.ACTION_UNREGISTERED).putExtra("token", 42), "[]" },
            { "MESSAGE with a token of bytes", 21,
              new Intent(MessageReceiver.ACTION_MESSAGE).putExtra("token", TOKEN.getBytes(StandardCharsets.UTF_8))
                      .putExtra("bytesMessage", BODY), "[]" },
            { "NEW_ENDPOINT without an endpoint", 21,
              intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("id", "ep-1"), "[]" },
            { "NEW_ENDPOINT with an empty endpoint", 21,
              intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ""), "[]" },
            { "NEW_ENDPOINT with an endpoint of bytes", 21,
              intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT.getBytes(StandardCharsets.UTF_8)),
              "[]" },
            { "NEW_ENDPOINT with an id that is no string", 21,
              intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT).putExtra("id", 7),
              "[newEndpoint(" + TOKEN + ", " + ENDPOINT + ")]" },
            { "REGISTRATION_FAILED with a serialized enum as reason", 21,
              intent(MessageReceiver.ACTION_REGISTRATION_FAILED).putExtra("reason", (Serializable) ForeignReason.NETWORK),
              "[registrationFailed(" + TOKEN + ", null)]" },
            { "REGISTRATION_FAILED with a number as reason", 21,
              intent(MessageReceiver.ACTION_REGISTRATION_FAILED).putExtra("reason", 3),
              "[registrationFailed(" + TOKEN + ", null)]" },
            { "REGISTRATION_FAILED with a reason that cannot be unparcelled, API 33", 33, unreadableReason,
              "[registrationFailed(" + TOKEN + ", null)]" },
            { "REGISTRATION_FAILED with a reason that cannot be unparcelled, API 26", 26, unreadableReason, "[]" },
            { "MESSAGE with bytesMessage as text and no legacy message", 21,
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", "not bytes"), "[]" },
            { "MESSAGE with bytesMessage as text and a legacy message", 21,
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", "not bytes").putExtra("message", "A"),
              "[message(" + TOKEN + ", [65], null)]" },
            { "MESSAGE without any content", 21, intent(MessageReceiver.ACTION_MESSAGE).putExtra("id", "m-1"), "[]" },
            { "MESSAGE with an id that is no string", 21,
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", BODY),
              "[message(" + TOKEN + ", " + bytes(BODY) + ", null)]" },
            { "an intent without action or extras", 21, new Intent(), "[]" },
            { "an action without extras", 21, new Intent(MessageReceiver.ACTION_MESSAGE), "[]" },
            { "no intent at all", 21, null, "[]" },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final Intent intent = (Intent) r[2];
            final String calls = (String) r[3];
            Check.row(name, (Integer) r[1], () -> deliver(name, intent, DISTRIBUTOR, calls, "[]"));
        }

        Check.row("no context", 34, () -> {
            Recorder recorder = new Recorder();
            Library.natives = recorder;
            try {
                new MessageReceiver().onReceive(null, intent(MessageReceiver.ACTION_NEW_ENDPOINT)
                        .putExtra("endpoint", ENDPOINT).putExtra("id", "ep-1"));
                new MessageReceiver().onReceive(null, null);
            } finally {
                Library.natives = Library.NATIVE;
            }
            Check.equal("no context: the endpoint still arrives",
                    "[newEndpoint(" + TOKEN + ", " + ENDPOINT + ")]", recorder.calls.toString());
        });
    }

    static android.os.Bundle bundleWithUnreadable(Intent intent, String key) {
        android.os.Bundle b = intent.getExtras();
        b.putUnreadable(key);
        return b;
    }

    /** Natives that throw: nothing escapes onReceive, and every event stays stored for a later delivery. */
    static void nativesFailing() {
        final Intent[] intents = {
            intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT).putExtra("id", "ep-1"),
            intent(MessageReceiver.ACTION_REGISTRATION_FAILED).putExtra("reason", "NETWORK"),
            intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-1"),
            // Last: the token's events are ignored after it.
            intent(MessageReceiver.ACTION_UNREGISTERED),
        };
        Check.row("natives that throw", 34, () -> {
            FakeContext context = new FakeContext();
            DistributorChoice.saveDistributor(context, DISTRIBUTOR);
            MessageReceiver.inbox = new Inbox();
            Library.natives = new LibraryStandIn() {
                @Override
                public void newEndpoint(String token, String endpoint) {
                    throw new IllegalStateException("endpoint");
                }

                @Override
                public void registrationFailed(String token, String reason) {
                    throw new IllegalStateException("failed");
                }

                @Override
                public void unregistered(String token) {
                    throw new IllegalStateException("unregistered");
                }

                @Override
                public void message(String token, byte[] message, String messageId) {
                    throw new IllegalStateException("message");
                }
            };
            try {
                for (Intent intent : intents) {
                    new MessageReceiver().onReceive(context, intent);
                }
            } finally {
                Library.natives = Library.NATIVE;
            }
            Check.equal("natives that throw: acknowledged once stored", 2, context.sent.size());
            Check.equal("natives that throw: all kept", intents.length, stored(context));
        });
    }

    // --- events that no connector takes at once --------------------------

    /**
     * A message is acknowledged only once its file and its name are on disk:
     * after the folder's fsync. A power cut between the rename and that sync
     * may lose the name; a failed sync therefore counts as not stored.
     */
    static void durableBeforeAcknowledged() {
        Check.row("acknowledged after the folder's sync", 34, () -> {
            FakeContext app = new FakeContext();
            DistributorChoice.saveDistributor(app, DISTRIBUTOR);
            newProcess(null);
            final String folder = new File(app.getNoBackupFilesDir(), MessageReceiver.STORE_FOLDER).getPath();
            final List<String> syncedAtAck = new ArrayList<>();
            synchronized (android.system.Os.synced) {
                android.system.Os.synced.clear();
            }
            app.beforeSend = intent -> {
                synchronized (android.system.Os.synced) {
                    syncedAtAck.addAll(android.system.Os.synced);
                }
            };
            Check.receive("synced", app.receiverContext(),
                    intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-1"));
            Check.equal("synced: acknowledged", Arrays.asList("m-1"), acknowledgements(app));
            Check.isTrue("synced: the store's folder was synced before", syncedAtAck.contains(folder));
        });

        Check.row("the folder's sync fails", 34, () -> {
            FakeContext app = new FakeContext();
            DistributorChoice.saveDistributor(app, DISTRIBUTOR);
            newProcess(null);
            // The registration record is made (and synced) on its first
            // read: before the store's folder sync fails.
            MessageReceiver.distributorOf(app.receiverContext(), TOKEN);
            int logged = Log.lines.size();
            android.system.Os.failFsync = 5; // EIO
            try {
                Check.receive("sync fails", app.receiverContext(),
                        intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-1"));
            } finally {
                android.system.Os.failFsync = 0;
            }
            Check.equal("sync fails: not acknowledged", "[]", acknowledgements(app).toString());
            Check.equal("sync fails: not kept", 0, stored(app));
            Check.equal("sync fails: logged", 1,
                    Check.logged(logged, "W/Tidewire: Cannot sync the event store's folder"));
        });
    }

    /** A recorder for the natives, and a fresh inbox: a new process. */
    static Recorder newProcess(Set<String> claimed) {
        Recorder natives = new Recorder();
        natives.claimed = claimed;
        Library.natives = natives;
        MessageReceiver.inbox = new Inbox();
        WakeUp.reset();
        return natives;
    }

    static Set<String> claimed(String... tokens) {
        return new HashSet<>(Arrays.asList(tokens));
    }

    static List<String> acknowledgements(FakeContext context) {
        List<String> acks = new ArrayList<>();
        for (FakeContext.Sent s : context.sent) {
            acks.add(s.intent.getStringExtra("token").equals(TOKEN) ? s.intent.getStringExtra("id")
                                                                    : "other:" + s.intent.getStringExtra("id"));
        }
        return acks;
    }

    static int stored(FakeContext context) {
        return FolderHost.stored(new File(context.getNoBackupFilesDir(), MessageReceiver.STORE_FOLDER));
    }

    static final byte[] SECOND = "second message".getBytes(StandardCharsets.UTF_8);

    /**
     * The process was started for the broadcasts and the library is not
     * loaded: each event is kept, a message with an id is acknowledged once
     * it is on disk, and the events reach the natives in order once the
     * library is loaded (in a later process) and a connector claims the token.
     */
    static void keptUntilAConnectorTakesThem() {
        Check.row("kept until a connector takes them", 34, () -> {
            FakeContext app = new FakeContext();
            DistributorChoice.saveDistributor(app, DISTRIBUTOR);
            app.beforeSend = intent -> Check.equal("an acknowledgement follows the event's file, "
                    + intent.getStringExtra("id"), false, stored(app) == 0);
            Recorder natives = newProcess(null); // the library is not loaded
            int logged = Log.lines.size();
            Intent[] intents = {
                intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT).putExtra("id", "ep-1"),
                intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-1"),
                intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", SECOND),
                new Intent(MessageReceiver.ACTION_MESSAGE).putExtra("token", "other-token").putExtra("bytesMessage", BODY)
                        .putExtra("id", "m-9"),
                intent(MessageReceiver.ACTION_REGISTRATION_FAILED).putExtra("reason", "NETWORK"),
                intent(MessageReceiver.ACTION_UNREGISTERED),
                intent(MessageReceiver.ACTION_TEMP_UNAVAILABLE),
            };
            for (Intent intent : intents) {
                Check.receive("before the library", app.receiverContext(), intent);
            }
            Check.equal("before the library: nothing reached the natives", "[]", natives.calls.toString());
            Check.equal("before the library: stored ones acknowledged", Arrays.asList("ep-1", "m-1", "other:m-9"),
                    acknowledgements(app));
            Check.equal("before the library: one file each", 6, stored(app));
            Check.equal("before the library: a log line each", 6,
                    Check.logged(logged, "I/Tidewire: Native library not loaded: keeping "));

            // A later process: the library is loaded, a connector claims the token.
            natives = newProcess(claimed(TOKEN));
            app.sent.clear();
            MessageReceiver.deliverStored(app, TOKEN, false);
            Check.equal("delivered in order, messages without their (acknowledged) ids",
                    "[newEndpoint(" + TOKEN + ", " + ENDPOINT + "), message(" + TOKEN + ", " + bytes(BODY) + ", null), "
                            + "message(" + TOKEN + ", " + bytes(SECOND) + ", null), registrationFailed(" + TOKEN
                            + ", NETWORK), unregistered(" + TOKEN + ")]",
                    natives.calls.toString());
            Check.equal("delivered: not acknowledged again", "[]", acknowledgements(app).toString());
            Check.equal("delivered: the other token's event stays", 1, stored(app));
            natives.calls.clear();
            MessageReceiver.deliverStored(app, TOKEN, false);
            Check.equal("delivered once", "[]", natives.calls.toString());

            // The distributor dropped the registration: the connector registers
            // the token again, and from now on takes its events as they come:
            // stored first, acknowledged here, then taken from the store.
            MessageReceiver.registered(app, TOKEN, DISTRIBUTOR);
            Check.receive("live", app.receiverContext(),
                    intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-2"));
            Check.equal("live: delivered from the store", "[message(" + TOKEN + ", " + bytes(BODY) + ", null)]",
                    natives.calls.toString());
            Check.equal("live: acknowledged once it was stored", "[m-2]", acknowledgements(app).toString());
            Check.equal("live: gone from the store", 1, stored(app));
        });

        Check.row("library loaded, no connector for the token yet", 34, () -> {
            FakeContext app = new FakeContext();
            DistributorChoice.saveDistributor(app, DISTRIBUTOR);
            Recorder natives = newProcess(claimed());
            int logged = Log.lines.size();
            Check.receive("no connector yet", app.receiverContext(),
                    intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-1"));
            Check.equal("no connector yet: stored", 1, stored(app));
            Check.equal("no connector yet: acknowledged", Arrays.asList("m-1"), acknowledgements(app));
            Check.equal("no connector yet: logged", 1,
                    Check.logged(logged, "I/Tidewire: No connector here can take it now: keeping MESSAGE"));
            natives.claimed.add(TOKEN);
            MessageReceiver.deliverStored(null, TOKEN, false); // a desktop library has no context
            Check.equal("no connector yet: delivered once claimed", "[message(" + TOKEN + ", " + bytes(BODY) + ", null)]",
                    natives.calls.toString());
        });
    }

    /** A full store refuses a message without acknowledging it; the distributor may send it again later. */
    static void fullStore() {
        Check.row("full store", 34, () -> {
            FakeContext app = new FakeContext();
            DistributorChoice.saveDistributor(app, DISTRIBUTOR);
            Recorder natives = newProcess(null);
            MessageReceiver.inbox = new Inbox(System::currentTimeMillis,
                    new EventStore.Limits(2, 1 << 20, 1, 1 << 20, EventStore.MAX_AGE_MILLIS));
            for (String id : new String[] { "m-1", "m-2" }) {
                Check.receive("full store", app.receiverContext(),
                        intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", id));
            }
            int logged = Log.lines.size();
            Check.receive("full store", app.receiverContext(),
                    intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-3"));
            Check.equal("full store: the third is not acknowledged", Arrays.asList("m-1", "m-2"), acknowledgements(app));
            Check.equal("full store: logged", 1, Check.logged(logged, "W/Tidewire: Event store full: refusing MESSAGE "
                    + "without acknowledging it, so that the distributor may send it again"));
            Check.receive("full store", app.receiverContext(),
                    intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT));
            Check.equal("full store: an endpoint still fits", 3, stored(app));

            natives.claimed = claimed(TOKEN);
            MessageReceiver.deliverStored(app, TOKEN, false);
            natives.claimed = null;
            Check.receive("full store", app.receiverContext(),
                    intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-3"));
            Check.equal("full store: sent again, it is taken", Arrays.asList("m-1", "m-2", "m-3"), acknowledgements(app));
        });
    }

    /** Messages sent again with the same id are taken once. */
    static void repeatedMessages() {
        Check.row("repeated messages", 34, () -> {
            FakeContext app = new FakeContext();
            DistributorChoice.saveDistributor(app, DISTRIBUTOR);
            Recorder natives = newProcess(null);
            Intent m1 = intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-1");
            Check.receive("repeat", app.receiverContext(), m1);
            Check.receive("repeat", app.receiverContext(), m1);
            Check.equal("repeat while stored: kept once", 1, stored(app));
            Check.equal("repeat while stored: acknowledged again", Arrays.asList("m-1", "m-1"), acknowledgements(app));

            // A new process: only the store remembers.
            natives = newProcess(null);
            Check.receive("repeat", app.receiverContext(), m1);
            Check.equal("repeat in a new process: kept once", 1, stored(app));
            natives.claimed = claimed(TOKEN);
            MessageReceiver.deliverStored(app, TOKEN, false);
            Check.receive("repeat", app.receiverContext(), m1);
            Check.equal("repeat after delivery: delivered once", 1, natives.calls.size());

            Intent m2 = intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-2");
            app.sent.clear();
            Check.receive("repeat", app.receiverContext(), m2);
            Check.receive("repeat", app.receiverContext(), m2);
            Check.equal("repeat of a live message: delivered once", 2, natives.calls.size());
            Check.equal("repeat of a live message: acknowledged each time, once stored", "[m-2, m-2]",
                    acknowledgements(app).toString());
        });
    }

    /**
     * Delivery from the store goes on only while a connector claims the
     * token, and an event leaves the store only after its native call: what
     * was not delivered comes next time.
     */
    static void interruptedDelivery() {
        Check.row("the connector goes during delivery", 34, () -> {
            FakeContext app = new FakeContext();
            Recorder natives = newProcess(claimed());
            for (String id : new String[] { "m-1", "m-2", "m-3" }) {
                Check.receive("interrupted", app.receiverContext(),
                        intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", id));
            }
            natives.claimed.add(TOKEN);
            Library.natives = new LibraryStandIn() {
                @Override
                public boolean claims(String token) {
                    return natives.claims(token);
                }

                @Override
                public void message(String token, byte[] message, String messageId) {
                    natives.message(token, message, messageId);
                    natives.claimed.clear(); // the handler destroyed the connector
                }
            };
            MessageReceiver.deliverStored(app, TOKEN, false);
            Check.equal("interrupted: one delivered", 1, natives.calls.size());
            Check.equal("interrupted: two kept", 2, stored(app));
            Library.natives = natives;
            natives.claimed.add(TOKEN);
            MessageReceiver.deliverStored(app, TOKEN, false);
            Check.equal("interrupted: the rest next time", 3, natives.calls.size());
            Check.equal("interrupted: store empty", 0, stored(app));
        });

        Check.row("a handler throws during delivery", 34, () -> {
            FakeContext app = new FakeContext();
            Recorder natives = newProcess(claimed());
            Check.receive("throws", app.receiverContext(),
                    intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-1"));
            natives.claimed.add(TOKEN);
            Library.natives = new LibraryStandIn() {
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
                    throw new IllegalStateException("handler");
                }
            };
            MessageReceiver.deliverStored(app, TOKEN, false);
            Check.equal("throws: kept", 1, stored(app));
            Library.natives = natives;
            MessageReceiver.deliverStored(app, TOKEN, false);
            Check.equal("throws: delivered next time", 1, natives.calls.size());
        });
    }

    /**
     * The library's handlers run inside a delivery from the store, on the
     * application's thread; meanwhile Android's main thread must get through
     * onReceive, which the store's lock would otherwise hold up.
     */
    static void receiverNotHeldByADelivery() {
        Check.row("onReceive during a slow delivery", 34, () -> {
            FakeContext app = new FakeContext();
            Recorder natives = newProcess(claimed());
            Check.receive("slow delivery", app.receiverContext(),
                    intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY));
            natives.claimed.add(TOKEN);
            final CountDownLatch inHandler = new CountDownLatch(1);
            final CountDownLatch release = new CountDownLatch(1);
            Library.natives = new LibraryStandIn() {
                @Override
                public boolean claims(String token) {
                    return natives.claims(token);
                }

                @Override
                public void message(String token, byte[] message, String messageId) {
                    natives.message(token, message, messageId);
                    inHandler.countDown();
                    try {
                        // Long enough to tell a receiver that waits for the
                        // handler (it needs more than 5 s) from one that
                        // does not, short enough to fail in seconds.
                        release.await(8, TimeUnit.SECONDS);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            };
            Thread application = new Thread(() -> MessageReceiver.deliverStored(app, TOKEN, false), "qt-application");
            application.start();
            try {
                Check.isTrue("slow delivery: the handler runs", inHandler.await(8, TimeUnit.SECONDS));
                long started = System.nanoTime();
                new MessageReceiver().onReceive(app.receiverContext(), new Intent(MessageReceiver.ACTION_MESSAGE)
                        .putExtra("token", "other-token").putExtra("bytesMessage", BODY));
                long millis = (System.nanoTime() - started) / 1000000;
                Check.isTrue("slow delivery: onReceive did not wait for the handler (" + millis + " ms)",
                        millis < 5000 && release.getCount() == 1);
                Check.equal("slow delivery: the other event is stored", 2, stored(app));
            } catch (InterruptedException e) {
                throw new AssertionError(e);
            } finally {
                release.countDown();
                try {
                    application.join();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            Check.equal("slow delivery: the delivered one went", 1, stored(app));
        });
    }
}
