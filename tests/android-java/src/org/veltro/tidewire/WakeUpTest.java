// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.BroadcastReceiver;
import android.content.Intent;
import android.os.Looper;
import android.util.Log;

import java.util.Arrays;
import java.util.HashSet;

/**
 * A message that no connector of the receiving process can take holds its
 * broadcast while the wake service (another process) is bound through the
 * application context, until the message has left the store or the
 * broadcast's deadline; nothing else wakes the application.
 */
public final class WakeUpTest {
    static final String TOKEN = "4e8b6a1c-token-for-tests";
    static final byte[] BODY = { 1, 2, 3 };
    static final String BIND = "bind " + WakeUp.SERVICE + " auto-create";
    static final String UNBIND = "unbind " + WakeUp.SERVICE;

    static Intent message(String id) {
        return new Intent(MessageReceiver.ACTION_MESSAGE).putExtra("token", TOKEN).putExtra("bytesMessage", BODY)
                .putExtra("id", id);
    }

    static FakeContext application(boolean declared) {
        FakeContext app = new FakeContext();
        DistributorChoice.saveDistributor(app, "org.example.distributor");
        if (declared) {
            app.services.add(WakeUp.SERVICE);
        }
        return app;
    }

    /** A new process; {@code claimed}: null when the library is not loaded, else the tokens a runnable connector claims. */
    static MessageReceiverTest.Recorder newProcess(String... claimed) {
        MessageReceiverTest.Recorder natives = new MessageReceiverTest.Recorder();
        natives.claimed = claimed == null ? null : new HashSet<>(Arrays.asList(claimed));
        Library.natives = natives;
        MessageReceiver.inbox = new Inbox();
        WakeUp.reset();
        Looper.clear();
        return natives;
    }

    static int stored(FakeContext app) {
        return MessageReceiver.inbox.storedCount(new MessageReceiver.AndroidHost(app));
    }

    public static void main(String[] args) {
        heldUntilDelivered();
        heldUntilTheDeadline();
        nothingToWake();
        System.exit(Check.finish("WakeUpTest"));
    }

    static void heldUntilDelivered() {
        Check.row("held until the wake process delivered", 34, () -> {
            FakeContext app = application(true);
            MessageReceiverTest.Recorder natives = newProcess((String[]) null);
            BroadcastReceiver.PendingResult held = new MessageReceiver().receive(app.receiverContext(), message("m-1"));
            Check.equal("held: goAsync", true, held != null);
            Check.equal("held: bound through the application context", "[" + BIND + "]", app.serviceCalls.toString());
            Check.equal("held: stored and acknowledged", 1, stored(app));
            Check.equal("held: acknowledged", 1, app.sent.size());
            Looper.advance(1000);
            Check.equal("held: still held", 0, held.finished);
            // The wake process takes the message.
            natives.claimed = new HashSet<>(Arrays.asList(TOKEN));
            MessageReceiver.deliverStored(app, TOKEN, true);
            Check.equal("held: delivered", 1, natives.calls.size());
            Looper.advance(WakeUp.POLL_MILLIS);
            Check.equal("held: finished", 1, held.finished);
            Check.equal("held: unbound", "[" + BIND + ", " + UNBIND + "]", app.serviceCalls.toString());
            Check.equal("held: nothing held", 0, WakeUp.held());
        });

        Check.row("two broadcasts, two bindings, each let go when its message left", 34, () -> {
            FakeContext app = application(true);
            MessageReceiverTest.Recorder natives = newProcess((String[]) null);
            BroadcastReceiver.PendingResult first = new MessageReceiver().receive(app.receiverContext(), message("m-1"));
            BroadcastReceiver.PendingResult second = new MessageReceiver().receive(app.receiverContext(), message("m-2"));
            Check.equal("two: bound twice", 2, app.bindings());
            natives.claimed = new HashSet<>(Arrays.asList(TOKEN));
            MessageReceiver.deliverStored(app, TOKEN, true);
            Looper.advance(WakeUp.POLL_MILLIS);
            Check.equal("two: both finished", 2, first.finished + second.finished);
            Check.equal("two: no binding left", 0, app.bindings());
        });
    }

    static void heldUntilTheDeadline() {
        Object[][] rows = {
            // name, flags of the broadcast, deadline
            { "an ordinary broadcast is held 20 s at most", 0, 20000L },
            { "a foreground broadcast is held 8 s at most", Intent.FLAG_RECEIVER_FOREGROUND, 8000L },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final int flags = (Integer) r[1];
            final long deadline = (Long) r[2];
            Check.row(name, 34, () -> {
                FakeContext app = application(true);
                newProcess((String[]) null);
                int logged = Log.lines.size();
                BroadcastReceiver.PendingResult held = new MessageReceiver().receive(app.receiverContext(),
                        message("m-1").addFlags(flags));
                Looper.advance(deadline - WakeUp.POLL_MILLIS);
                Check.equal(name + ": held before the deadline", 0, held.finished);
                Looper.advance(WakeUp.POLL_MILLIS);
                Check.equal(name + ": finished at the deadline", 1, held.finished);
                Check.equal(name + ": unbound", 0, app.bindings());
                Check.equal(name + ": the message waits in the store", 1, stored(app));
                Check.equal(name + ": logged", 1, Check.logged(logged, "W/Tidewire: The wake process did not deliver"));
            });
        }
    }

    static void nothingToWake() {
        Check.row("a connector here can run: no wake", 34, () -> {
            FakeContext app = application(true);
            MessageReceiverTest.Recorder natives = newProcess(TOKEN);
            BroadcastReceiver.PendingResult held = new MessageReceiver().receive(app.receiverContext(), message("m-1"));
            Check.equal("runs here: not held", true, held == null);
            Check.equal("runs here: nothing bound", "[]", app.serviceCalls.toString());
            Check.equal("runs here: delivered from the store", 1, natives.calls.size());
            Check.equal("runs here: store empty", 0, stored(app));
        });

        Check.row("an endpoint does not wake", 34, () -> {
            FakeContext app = application(true);
            newProcess((String[]) null);
            BroadcastReceiver.PendingResult held = new MessageReceiver().receive(app.receiverContext(),
                    new Intent(MessageReceiver.ACTION_NEW_ENDPOINT).putExtra("token", TOKEN).putExtra("endpoint", "https://e"));
            Check.equal("endpoint: not held", true, held == null);
            Check.equal("endpoint: kept", 1, stored(app));
        });

        Check.row("no wake service in the manifest", 34, () -> {
            FakeContext app = application(false);
            newProcess((String[]) null);
            int logged = Log.lines.size();
            BroadcastReceiver.PendingResult held = new MessageReceiver().receive(app.receiverContext(), message("m-1"));
            Check.equal("undeclared: finished at once", 1, held == null ? 1 : held.finished);
            Check.equal("undeclared: logged", 1, Check.logged(logged, "W/Tidewire: The wake service"));
            Check.equal("undeclared: kept", 1, stored(app));
        });

        // Qt's code cannot run a second time in the activity's process.
        Check.row("a wake service in the application's own process", 34, () -> {
            FakeContext app = application(true);
            app.packageManager.wakeServiceProcess = FakeContext.PACKAGE;
            newProcess((String[]) null);
            int logged = Log.lines.size();
            for (String id : new String[] { "m-1", "m-2" }) {
                BroadcastReceiver.PendingResult held = new MessageReceiver().receive(app.receiverContext(), message(id));
                Check.equal("own process: not held", true, held == null);
            }
            Check.equal("own process: never bound", "[]", app.serviceCalls.toString());
            Check.equal("own process: logged once, with what to declare", 1, Check.logged(logged,
                    "W/Tidewire: The wake service " + WakeUp.SERVICE + " is declared in the application's own process:"
                            + " it is not used, and messages wait until the application starts. Declare it with"
                            + " android:process=\":tidewire\""));
            Check.equal("own process: kept", 2, stored(app));
        });

        Check.row("only the receiver's own Context: no binding, the message kept", 34, () -> {
            FakeContext app = application(true);
            newProcess((String[]) null);
            app.applicationContext = null;
            BroadcastReceiver.PendingResult held = new MessageReceiver().receive(app.receiverContext(), message("m-1"));
            Check.equal("receiver context: not held", true, held == null);
            Check.equal("receiver context: nothing bound", "[]", app.serviceCalls.toString());
            app.applicationContext = app;
            Check.equal("receiver context: kept", 1, stored(app));
        });

        Check.row("a forged token: ignored, nothing stored, nothing woken", 34, () -> {
            FakeContext app = application(true);
            newProcess((String[]) null);
            for (int i = 0; i < 600; i++) {
                new MessageReceiver().receive(app.receiverContext(), new Intent(MessageReceiver.ACTION_MESSAGE)
                        .putExtra("token", "forged-" + i).putExtra("bytesMessage", BODY).putExtra("id", "f-" + i));
            }
            Check.equal("forged: nothing stored", 0, stored(app));
            Check.equal("forged: nothing acknowledged", 0, app.sent.size());
            Check.equal("forged: nothing bound", "[]", app.serviceCalls.toString());
            new MessageReceiver().receive(app.receiverContext(), message("m-1"));
            Check.equal("forged: the real token's message is kept", 1, stored(app));
            WakeUp.reset();
        });
    }
}
