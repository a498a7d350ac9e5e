// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Intent;
import android.util.Log;

import java.io.Serializable;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/** What the distributor sends, as it reaches the natives. */
public final class MessageReceiverTest {
    static final String DISTRIBUTOR = "org.example.distributor";
    static final String TOKEN = "9c0d5e2f-token-for-tests";
    static final String ENDPOINT = "https://push.example.net/UP?token=secret-endpoint-path";
    static final byte[] BODY = { 0x1f, (byte) 0x8b, 0x00, 0x7f, (byte) 0xff, 0x41 };

    /** Stands in for the natives and records each call with its arguments. */
    static final class Recorder implements MessageReceiver.Callbacks {
        final List<String> calls = new ArrayList<>();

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
        nativesMissingOrFailing();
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
            { "MESSAGE, acknowledged by the library and not here",
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-1"),
              DISTRIBUTOR, "[message(" + TOKEN + ", " + bytes(BODY) + ", m-1)]", "[]" },
            { "MESSAGE without an id",
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY),
              DISTRIBUTOR, "[message(" + TOKEN + ", " + bytes(BODY) + ", null)]", "[]" },
            { "MESSAGE with bytes and the legacy text: the bytes",
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("message", "text"),
              DISTRIBUTOR, "[message(" + TOKEN + ", " + bytes(BODY) + ", null)]", "[]" },
            { "MESSAGE from a first-version distributor: the text as UTF-8",
              intent(MessageReceiver.ACTION_MESSAGE).putExtra("message", "héllo").putExtra("id", "m-2"),
              DISTRIBUTOR, "[message(" + TOKEN + ", " + bytes("héllo".getBytes(StandardCharsets.UTF_8)) + ", m-2)]",
              "[]" },
            { "MESSAGE with no bytes", intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", new byte[0]),
              DISTRIBUTOR, "[message(" + TOKEN + ", [], null)]", "[]" },
            { "TEMP_UNAVAILABLE is taken and ignored",
              intent(MessageReceiver.ACTION_TEMP_UNAVAILABLE).putExtra("newDistributor", "org.example.other"),
              DISTRIBUTOR, "[]", "[]" },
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
            Distributor.saveDistributor(context, saved);
        }
        Recorder recorder = new Recorder();
        MessageReceiver.callbacks = recorder;
        try {
            new MessageReceiver().onReceive(context, intent);
        } finally {
            MessageReceiver.callbacks = MessageReceiver.NATIVE;
        }
        List<String> broadcasts = new ArrayList<>();
        for (FakeContext.Sent s : context.sent) {
            broadcasts.add(Check.describe(s.intent));
        }
        Check.equal(name + ": natives", calls, recorder.calls.toString());
        Check.equal(name + ": broadcasts", sent, broadcasts.toString());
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
            MessageReceiver.callbacks = recorder;
            try {
                new MessageReceiver().onReceive(null, intent(MessageReceiver.ACTION_NEW_ENDPOINT)
                        .putExtra("endpoint", ENDPOINT).putExtra("id", "ep-1"));
                new MessageReceiver().onReceive(null, null);
            } finally {
                MessageReceiver.callbacks = MessageReceiver.NATIVE;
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

    /** Without the native library nothing is acknowledged, and nothing escapes onReceive. */
    static void nativesMissingOrFailing() {
        final Intent[] intents = {
            intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("endpoint", ENDPOINT).putExtra("id", "ep-1"),
            intent(MessageReceiver.ACTION_REGISTRATION_FAILED).putExtra("reason", "NETWORK"),
            intent(MessageReceiver.ACTION_UNREGISTERED),
            intent(MessageReceiver.ACTION_MESSAGE).putExtra("bytesMessage", BODY).putExtra("id", "m-1"),
        };
        Check.row("natives not registered", 34, () -> {
            // No library registers the natives in this JVM: the real ones are called.
            FakeContext context = new FakeContext();
            Distributor.saveDistributor(context, DISTRIBUTOR);
            int logged = Log.lines.size();
            for (Intent intent : intents) {
                new MessageReceiver().onReceive(context, intent);
            }
            Check.equal("natives not registered: nothing acknowledged", 0, context.sent.size());
            Check.equal("natives not registered: one warning each", 4,
                    Check.logged(logged, "W/Tidewire: Native library not loaded: dropping "));
        });
        Check.row("natives that throw", 34, () -> {
            FakeContext context = new FakeContext();
            Distributor.saveDistributor(context, DISTRIBUTOR);
            MessageReceiver.callbacks = new MessageReceiver.Callbacks() {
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
                MessageReceiver.callbacks = MessageReceiver.NATIVE;
            }
            Check.equal("natives that throw: nothing acknowledged", 0, context.sent.size());
        });
    }
}
