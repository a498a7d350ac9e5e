// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.app.BroadcastOptions;
import android.content.pm.ResolveInfo;
import android.os.Build;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/** Requests sent to the distributor, and the choice of the distributor. */
public final class DistributorTest {
    static final String DISTRIBUTOR = "org.example.distributor";
    static final String TOKEN = "5b1e7c1a-token-for-tests";
    static final String VAPID = "BDd3_hVL9fZi9Ybo2UUzA284WG5FZR30_95YeZJsiApwXKpNcF1rRPF3foIiBHXRdJI2Qhumhf6_LFTeZaNndIo";
    static final String PI_PLAIN = "pi=PendingIntent(" + FakeContext.PACKAGE + "->org.unifiedpush.dummy_app)";
    static final String PI_IMMUTABLE =
            "pi=PendingIntent(" + FakeContext.PACKAGE + "->org.unifiedpush.dummy_app,immutable)";
    static final String FEATURES = "features=[org.unifiedpush.android.distributor.feature.BYTES_MESSAGE]";

    interface Call {
        void on(Distributor d);
    }

    public static void main(String[] args) {
        outgoingRequests();
        refusedRequests();
        selection();
        userChoice();
        Check.logContainsNone("no log line carries a token, a VAPID key or a description", TOKEN, VAPID,
                "Chat on the phone");
        System.exit(Check.finish("DistributorTest"));
    }

    /** Each request: its target package, its extras, and whether it shares the sender's identity. */
    static void outgoingRequests() {
        final String register = DISTRIBUTOR + " " + Distributor.ACTION_REGISTER + " application="
                + FakeContext.PACKAGE + " " + FEATURES;
        final String unregister = DISTRIBUTOR + " " + Distributor.ACTION_UNREGISTER;
        final String ack = DISTRIBUTOR + " " + Distributor.ACTION_MESSAGE_ACK + " id=msg-7 token=" + TOKEN;
        Object[][] rows = {
            // name, API level, call, extras as described, shared identity
            { "REGISTER below API 23: pi without FLAG_IMMUTABLE", 21,
              (Call) d -> d.register(TOKEN, "Chat on the phone", VAPID),
              register + " message=Chat on the phone " + PI_PLAIN + " token=" + TOKEN + " vapid=" + VAPID, false },
            { "REGISTER from API 23: immutable pi", 23,
              (Call) d -> d.register(TOKEN, "Chat on the phone", VAPID),
              register + " message=Chat on the phone " + PI_IMMUTABLE + " token=" + TOKEN + " vapid=" + VAPID, false },
            { "REGISTER with empty description and VAPID key leaves both out", 33,
              (Call) d -> d.register(TOKEN, "", ""),
              register + " " + PI_IMMUTABLE + " token=" + TOKEN, false },
            { "REGISTER with null description and VAPID key leaves both out", 33,
              (Call) d -> d.register(TOKEN, null, null),
              register + " " + PI_IMMUTABLE + " token=" + TOKEN, false },
            { "REGISTER from API 34 shares identity and keeps pi", 34,
              (Call) d -> d.register(TOKEN, "Chat on the phone", VAPID),
              register + " message=Chat on the phone " + PI_IMMUTABLE + " token=" + TOKEN + " vapid=" + VAPID, true },
            { "UNREGISTER below API 34", 21, (Call) d -> d.unregister(TOKEN),
              unregister + " " + PI_PLAIN + " token=" + TOKEN, false },
            { "UNREGISTER on API 33", 33, (Call) d -> d.unregister(TOKEN),
              unregister + " " + PI_IMMUTABLE + " token=" + TOKEN, false },
            { "UNREGISTER from API 34 shares identity", 34, (Call) d -> d.unregister(TOKEN),
              unregister + " " + PI_IMMUTABLE + " token=" + TOKEN, true },
            { "MESSAGE_ACK below API 34", 21, (Call) d -> d.acknowledge(TOKEN, "msg-7"), ack, false },
            { "MESSAGE_ACK on API 34 is a plain broadcast", 34, (Call) d -> d.acknowledge(TOKEN, "msg-7"), ack, false },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final Call call = (Call) r[2];
            final String expected = (String) r[3];
            final boolean shared = (Boolean) r[4];
            Check.row(name, (Integer) r[1], () -> {
                FakeContext context = new FakeContext();
                call.on(new Distributor(DISTRIBUTOR, context));
                Check.equal(name + ": one broadcast", 1, context.sent.size());
                if (context.sent.isEmpty()) {
                    return;
                }
                FakeContext.Sent sent = context.sent.get(0);
                Check.equal(name + ": package, action, extras", expected, Check.describe(sent.intent));
                Check.equal(name + ": no receiver permission", null, sent.receiverPermission);
                boolean sharing = sent.options != null
                        && BroadcastOptions.fromBundle(sent.options).isShareIdentityEnabled();
                Check.equal(name + ": shares identity", shared, sharing);
            });
        }

        Check.row("an activity's context is not kept", 34, () -> {
            FakeContext application = new FakeContext();
            FakeContext activity = new FakeContext();
            activity.applicationContext = application;
            new Distributor(DISTRIBUTOR, activity).register(TOKEN, "", "");
            Check.equal("sent through the application context", 1, application.sent.size());
            Check.equal("nothing sent through the activity", 0, activity.sent.size());
        });
    }

    /** Requests that must not be sent, and failures that must not escape to the caller. */
    static void refusedRequests() {
        Object[][] rows = {
            { "REGISTER without a token", (Call) d -> d.register(null, "x", VAPID) },
            { "REGISTER with an empty token", (Call) d -> d.register("", "x", VAPID) },
            { "UNREGISTER without a token", (Call) d -> d.unregister(null) },
            { "MESSAGE_ACK without a token", (Call) d -> d.acknowledge("", "msg-7") },
            { "MESSAGE_ACK without a message id", (Call) d -> d.acknowledge(TOKEN, null) },
            { "MESSAGE_ACK with an empty message id", (Call) d -> d.acknowledge(TOKEN, "") },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final Call call = (Call) r[1];
            for (int sdk : new int[] { 21, 34 }) {
                Check.row(name, sdk, () -> {
                    FakeContext context = new FakeContext();
                    call.on(new Distributor(DISTRIBUTOR, context));
                    Check.equal(name + ": nothing sent (API " + sdk + ")", 0, context.sent.size());
                });
            }
        }

        Check.row("no distributor name", 34, () -> {
            FakeContext context = new FakeContext();
            for (String name : new String[] { null, "" }) {
                Distributor d = new Distributor(name, context);
                d.register(TOKEN, "x", VAPID);
                d.unregister(TOKEN);
                d.acknowledge(TOKEN, "msg-7");
            }
            Check.equal("no distributor name: nothing sent", 0, context.sent.size());
        });
        Check.row("no context", 34, () -> {
            Distributor d = new Distributor(DISTRIBUTOR, null);
            d.register(TOKEN, "x", VAPID);
            d.unregister(TOKEN);
            d.acknowledge(TOKEN, "msg-7");
        });
        for (int sdk : new int[] { 21, 34 }) {
            Check.row("a broadcast that is refused stays inside", sdk, () -> {
                FakeContext context = new FakeContext();
                context.failSend = new SecurityException("Not allowed to send broadcast");
                int logged = android.util.Log.lines.size();
                Distributor d = new Distributor(DISTRIBUTOR, context);
                d.register(TOKEN, "x", VAPID);
                d.unregister(TOKEN);
                d.acknowledge(TOKEN, "msg-7");
                Check.equal("refused broadcasts logged (API " + sdk + ")", 3, Check.logged(logged, "W/Tidewire: Could not send"));
            });
        }
    }

    static final String OWN = FakeContext.PACKAGE;
    static final String A = "org.example.a";
    static final String B = "org.example.b";
    static final String C = "org.example.c";
    static final String X = "org.example.notadistributor";

    /** Receiver lists: "pkg" is exported, "-pkg" is not. */
    static List<ResolveInfo> receivers(String... packages) {
        List<ResolveInfo> list = new ArrayList<>();
        for (String p : packages) {
            boolean hidden = p.startsWith("-");
            list.add(FakePackageManager.component(hidden ? p.substring(1) : p, !hidden));
        }
        return list;
    }

    static void selection() {
        Object[][] rows = {
            // name, installed receivers, link handler, saved before, selected, saved after
            { "saved and still installed wins over the default", receivers(A, B), B, A, A, A },
            { "saved but uninstalled: the default", receivers(B, C), C, A, C, C },
            { "saved but uninstalled, none left", receivers(), null, A, null, null },
            { "the user's default among several", receivers(A, B), B, null, B, B },
            { "the only one installed", receivers(A), null, null, A, A },
            { "the system chooser is no default", receivers(A), "android", null, A, A },
            { "several and no default", receivers(A, B), null, null, null, null },
            { "several and the system chooser", receivers(A, B), "android", null, null, null },
            { "none installed", receivers(), null, null, null, null },
            { "a default that is no distributor, one installed", receivers(A), X, null, A, A },
            { "a default that is no distributor, several", receivers(A, B), X, null, null, null },
            { "another app's receiver that is not exported", receivers(A, "-" + B), null, null, A, A },
            { "our own receiver counts when not exported", receivers("-" + OWN, "-" + B), null, null, OWN, OWN },
            { "one package with two receivers", receivers(A, A), null, null, A, A },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            @SuppressWarnings("unchecked")
            final List<ResolveInfo> installed = (List<ResolveInfo>) r[1];
            final String link = (String) r[2];
            final String savedBefore = (String) r[3];
            final String expected = (String) r[4];
            final String savedAfter = (String) r[5];
            // Below 33 and from 33 on the lookups go through different overloads.
            for (int sdk : new int[] { 21, 33 }) {
                Check.row(name, sdk, () -> {
                    FakeContext context = new FakeContext();
                    context.packageManager.registerReceivers.addAll(installed);
                    context.packageManager.linkHandler = link;
                    if (savedBefore != null) {
                        Distributor.saveDistributor(context, savedBefore);
                    }
                    String where = name + " (API " + sdk + ")";
                    Check.equal(where + ": selected", expected, Distributor.selectDistributor(context));
                    Check.equal(where + ": saved afterwards", savedAfter, context.saved());
                });
            }
        }

        Check.row("no context", 33, () -> Check.equal("no context: none", null, Distributor.selectDistributor(null)));
        Check.row("a failing package manager", 33, () -> {
            FakeContext context = new FakeContext();
            context.packageManager.failure = new IllegalStateException("package manager has died");
            Check.equal("a failing package manager: none", null, Distributor.selectDistributor(context));
            Check.equal("a failing package manager: an empty list", 0, Distributor.getDistributors(context).length);
        });
    }

    /** The helpers for applications that let the user choose. */
    static void userChoice() {
        Check.row("choosing by hand", 33, () -> {
            FakeContext context = new FakeContext();
            context.packageManager.registerReceivers.addAll(receivers(A, "-" + X, B, A, C));
            Check.equal("installed, each once, in order", Arrays.asList(A, B, C),
                    Arrays.asList(Distributor.getDistributors(context)));
            Check.equal("several and no choice", null, Distributor.selectDistributor(context));

            Distributor.saveDistributor(context, B);
            Check.equal("the saved choice is selected", B, Distributor.selectDistributor(context));

            Distributor.forgetDistributor(context);
            Check.equal("forgotten", null, context.saved());
            context.packageManager.linkHandler = C;
            Check.equal("after forgetting, the default", C, Distributor.selectDistributor(context));

            Distributor.saveDistributor(context, null);
            Check.equal("saving null forgets", null, context.saved());
        });
        Check.row("no context for the helpers", 33, () -> {
            Check.equal("no context: no distributors", 0, Distributor.getDistributors(null).length);
            Distributor.saveDistributor(null, A);
            Distributor.forgetDistributor(null);
        });
        Build.VERSION.SDK_INT = 21;
    }
}
