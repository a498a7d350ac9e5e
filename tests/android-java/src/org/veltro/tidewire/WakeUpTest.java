// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Intent;
import android.os.Bundle;
import android.os.Looper;
import android.util.Log;

import java.util.Arrays;
import java.util.HashSet;

/**
 * The wake-up service is started within what each API level allows, bound
 * where a start is refused, and every refusal leaves the event stored.
 */
public final class WakeUpTest {
    static final String TOKEN = "4e8b6a1c-token-for-tests";
    static final String WAKE = FakeContext.PACKAGE + ".Wake";
    static final byte[] BODY = { 1, 2, 3 };

    static Intent message(String id) {
        return new Intent(MessageReceiver.ACTION_MESSAGE).putExtra("token", TOKEN).putExtra("bytesMessage", BODY)
                .putExtra("id", id);
    }

    /** An application whose manifest names {@code named} as its wake-up service and declares {@code declared}. */
    static FakeContext application(String named, String... declared) {
        FakeContext app = new FakeContext();
        Distributor.saveDistributor(app, "org.example.distributor");
        app.services.addAll(Arrays.asList(declared));
        if (named != null) {
            app.packageManager.receiverMetaData = new Bundle();
            app.packageManager.receiverMetaData.putString(WakeUp.META_DATA_SERVICE, named);
        }
        return app;
    }

    /** A new process in which the native library is not loaded (or, with {@code claimed}, is). */
    static MessageReceiverTest.Recorder newProcess(boolean loaded) {
        MessageReceiverTest.Recorder natives = new MessageReceiverTest.Recorder();
        natives.claimed = loaded ? new HashSet<String>() : null;
        MessageReceiver.callbacks = natives;
        MessageReceiver.inbox = new Inbox();
        WakeUp.reset();
        Looper.clear();
        return natives;
    }

    public static void main(String[] args) {
        byApiLevel();
        oneWakeAtATime();
        refusals();
        notWhileTheLibraryRuns();
        System.exit(Check.finish("WakeUpTest"));
    }

    static void byApiLevel() {
        final String bind = "bind " + WAKE + " auto-create";
        final String unbind = "unbind " + WAKE;
        final String start = "start " + WAKE;
        Object[][] rows = {
            // name, API level, in the foreground, meta-data, declared services, calls, calls after the hold
            { "API 21: started", 21, false, ".Wake", WAKE, "[" + start + "]", "[" + start + "]" },
            { "API 25: started", 25, false, ".Wake", WAKE, "[" + start + "]", "[" + start + "]" },
            { "API 26 in the background: bound instead", 26, false, ".Wake", WAKE, "[" + bind + "]",
              "[" + bind + ", " + unbind + "]" },
            { "API 26 in the foreground: started", 26, true, ".Wake", WAKE, "[" + start + "]", "[" + start + "]" },
            { "API 30 in the background: bound", 30, false, ".Wake", WAKE, "[" + bind + "]",
              "[" + bind + ", " + unbind + "]" },
            { "API 31 in the background: bound", 31, false, ".Wake", WAKE, "[" + bind + "]",
              "[" + bind + ", " + unbind + "]" },
            { "API 31 bound by a distributor in the foreground: started", 31, true, ".Wake", WAKE, "[" + start + "]",
              "[" + start + "]" },
            { "API 34 in the background: bound", 34, false, ".Wake", WAKE, "[" + bind + "]",
              "[" + bind + ", " + unbind + "]" },
            { "API 34 in the foreground: started", 34, true, ".Wake", WAKE, "[" + start + "]", "[" + start + "]" },
            { "a name without a dot is in the application's package", 34, false, "Wake", WAKE, "[" + bind + "]",
              "[" + bind + ", " + unbind + "]" },
            { "a full class name", 21, false, "org.example.lib.Wake", "org.example.lib.Wake",
              "[start org.example.lib.Wake]", "[start org.example.lib.Wake]" },
            { "no service named", 34, false, null, WAKE, "[]", "[]" },
            { "a service that is not declared", 21, false, ".Missing", WAKE, "[]", "[]" },
            { "a service that is not declared, API 31 in the background", 31, false, ".Missing", WAKE, "[]", "[]" },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final boolean foreground = (Boolean) r[2];
            final String named = (String) r[3];
            final String declared = (String) r[4];
            final String calls = (String) r[5];
            final String afterHold = (String) r[6];
            Check.row(name, (Integer) r[1], () -> {
                FakeContext app = application(named, declared);
                app.foreground = foreground;
                newProcess(false);
                Check.receive(name, app.receiverContext(), message("m-1"));
                Check.equal(name + ": services", calls, app.serviceCalls.toString());
                Check.equal(name + ": the event is stored", 1, MessageReceiver.inbox.storedCount(
                        new MessageReceiver.AndroidHost(app)));
                Check.equal(name + ": and acknowledged", 1, app.sent.size());
                Looper.advance(WakeUp.HOLD_MILLIS);
                Check.equal(name + ": after the hold", afterHold, app.serviceCalls.toString());
                Check.equal(name + ": no binding left", 0, app.bindings());
                // A foreground service that does not call startForeground()
                // in time ends the application.
                Check.equal(name + ": nothing that ends the application", "[]", app.crashes.toString());
            });
        }
    }

    /** While a binding is held or a start is recent, later events wake nothing; each delivery extends the hold. */
    static void oneWakeAtATime() {
        Check.row("one binding at a time", 34, () -> {
            FakeContext app = application(".Wake", WAKE);
            MessageReceiverTest.Recorder natives = newProcess(false);
            Check.receive("binding", app.receiverContext(), message("m-1"));
            Check.receive("binding", app.receiverContext(), message("m-2"));
            Check.equal("binding: bound once", 1, app.serviceCalls.size());
            Looper.advance(WakeUp.HOLD_MILLIS - 1000);
            // The library came up, and a connector took the stored events.
            natives.claimed = new HashSet<>(Arrays.asList(TOKEN));
            MessageReceiver.deliverStored(app, TOKEN);
            Check.equal("binding: delivered", 2, natives.calls.size());
            natives.claimed = null; // a later process
            Looper.advance(WakeUp.HOLD_MILLIS - 1000);
            Check.equal("binding: held a while after the delivery", 1, app.bindings());
            Looper.advance(1000);
            Check.equal("binding: let go", 0, app.bindings());
            Check.receive("binding", app.receiverContext(), message("m-3"));
            Check.equal("binding: a later event binds again", 1, app.bindings());
            WakeUp.release();
        });

        Check.row("one start at a time", 21, () -> {
            FakeContext app = application(".Wake", WAKE);
            newProcess(false);
            Check.receive("start", app.receiverContext(), message("m-1"));
            Check.receive("start", app.receiverContext(), message("m-2"));
            Check.equal("start: started once", "[start " + WAKE + "]", app.serviceCalls.toString());
            Looper.advance(WakeUp.RETRY_MILLIS);
            Check.receive("start", app.receiverContext(), message("m-3"));
            Check.equal("start: again once the library did not come", 2, app.serviceCalls.size());
        });
    }

    /** Every refusal of the platform is caught and logged, and the event stays stored. */
    static void refusals() {
        Object[][] rows = {
            // name, failure of bindService
            { "bindService throws SecurityException", new SecurityException("not allowed") },
            { "bindService throws IllegalStateException", new IllegalStateException("not now") },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final RuntimeException failure = (RuntimeException) r[1];
            Check.row(name, 34, () -> {
                FakeContext app = application(".Wake", WAKE);
                app.failBind = failure;
                newProcess(false);
                int logged = Log.lines.size();
                Check.receive(name, app.receiverContext(), message("m-1"));
                Check.equal(name + ": logged", 1, Check.logged(logged, "W/Tidewire: Could not bind the wake-up service"));
                Check.equal(name + ": the event is stored", 1,
                        MessageReceiver.inbox.storedCount(new MessageReceiver.AndroidHost(app)));
                Check.equal(name + ": and acknowledged", 1, app.sent.size());
            });
        }

        Check.row("the receiver's own Context cannot bind", 34, () -> {
            // A platform without an application context: the receiver's own
            // is all there is, and it refuses to bind.
            FakeContext app = application(".Wake", WAKE);
            newProcess(false);
            app.applicationContext = null;
            int logged = Log.lines.size();
            Check.receive("receiver context", app.receiverContext(), message("m-1"));
            Check.equal("receiver context: the refusal is logged", 1, Check.logged(logged,
                    "W/Tidewire: Could not bind the wake-up service " + WAKE
                            + ": android.content.ReceiverCallNotAllowedException"));
            Check.equal("receiver context: the event is stored", 1,
                    MessageReceiver.inbox.storedCount(new MessageReceiver.AndroidHost(app)));
        });

        Check.row("our receiver is missing from the manifest", 34, () -> {
            FakeContext app = application(".Wake", WAKE);
            app.packageManager.receiverDeclared = false;
            newProcess(false);
            Check.receive("no receiver", app.receiverContext(), message("m-1"));
            Check.equal("no receiver: nothing woken", "[]", app.serviceCalls.toString());
            Check.equal("no receiver: the event is stored", 1,
                    MessageReceiver.inbox.storedCount(new MessageReceiver.AndroidHost(app)));
        });
    }

    /** Qt runs where the library is loaded: nothing is started then, whether a connector claims the token or not. */
    static void notWhileTheLibraryRuns() {
        for (final boolean claimedByAConnector : new boolean[] { false, true }) {
            final String name = claimedByAConnector ? "library loaded, token claimed" : "library loaded, token unclaimed";
            Check.row(name, 21, () -> {
                FakeContext app = application(".Wake", WAKE);
                MessageReceiverTest.Recorder natives = newProcess(true);
                if (claimedByAConnector) {
                    natives.claimed.add(TOKEN);
                }
                Check.receive(name, app.receiverContext(), message("m-1"));
                Check.equal(name + ": nothing started", "[]", app.serviceCalls.toString());
            });
        }
    }
}
