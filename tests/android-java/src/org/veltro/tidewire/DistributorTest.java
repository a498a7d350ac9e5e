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
        embeddedDistributor();
        labelsAndInstallState();
        link();
        defaultPlatform();
        Check.logContainsNone("no log line carries a token, a VAPID key or a description", TOKEN, VAPID,
                "Chat on the phone");
        System.exit(Check.finish("DistributorTest"));
    }

    /**
     * The platform each runtime gets by default, made by name as Library
     * makes it, and the library's calls through it.
     */
    static void defaultPlatform() {
        Check.row("default platform", 33, () -> {
            Check.equal("on Android's runtime", "org.veltro.tidewire.AndroidPlatform",
                    Library.defaultPlatformName("Dalvik"));
            Check.equal("on any other JVM", "org.veltro.tidewire.LoopbackPlatform",
                    Library.defaultPlatformName("OpenJDK 64-Bit Server VM"));
            Check.equal("on this JVM", "org.veltro.tidewire.LoopbackPlatform",
                    Library.defaultPlatformName(System.getProperty("java.vm.name")));
            Check.isTrue("made by name", Library.makePlatform(Library.ANDROID_PLATFORM) instanceof AndroidPlatform);
            try {
                Library.makePlatform(Library.LOOPBACK_PLATFORM);
                Check.isTrue("the loopback's platform is not among Android's classes", false);
            } catch (IllegalStateException e) {
                Check.isTrue("says which platform is missing", e.getMessage().contains(Library.LOOPBACK_PLATFORM));
            }
            Library.platform = Library.makePlatform(Library.ANDROID_PLATFORM);
            try {
                FakeContext context = new FakeContext();
                Library.saveDistributor(context, DISTRIBUTOR);
                Check.equal("the choice goes to DistributorChoice", DISTRIBUTOR, DistributorChoice.getSavedDistributor(context));
                Check.equal("and comes back", DISTRIBUTOR, Library.getSavedDistributor(context));
                Library.acknowledge(context, "org.example.other", TOKEN, "msg-7");
                Check.equal("a request goes to the distributor named", "org.example.other " + Distributor.ACTION_MESSAGE_ACK,
                        context.sent.get(0).intent.getPackage() + " " + context.sent.get(0).intent.getAction());
            } finally {
                Library.platform = null;
            }
        });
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
                    // Our own distributor is offered (embeddedDistributor() has the rest).
                    context.packageManager.applications.put(DistributorChoice.GOOGLE_SERVICES_PACKAGE, null);
                    if (savedBefore != null) {
                        DistributorChoice.saveDistributor(context, savedBefore);
                    }
                    String where = name + " (API " + sdk + ")";
                    Check.equal(where + ": selected", expected, DistributorChoice.selectDistributor(context));
                    Check.equal(where + ": saved afterwards", savedAfter, context.saved());
                });
            }
        }

        Check.row("no context", 33, () -> Check.equal("no context: none", null, DistributorChoice.selectDistributor(null)));
        Check.row("a failing package manager", 33, () -> {
            FakeContext context = new FakeContext();
            context.packageManager.failure = new IllegalStateException("package manager has died");
            Check.equal("a failing package manager: none", null, DistributorChoice.selectDistributor(context));
            Check.equal("a failing package manager: an empty list", 0, DistributorChoice.getDistributors(context).length);
        });
    }

    /**
     * The distributor inside this application (the one for Google's push
     * service) can register only where Google Play services are installed;
     * elsewhere it answers ACTION_REQUIRED and is not offered.
     */
    static void embeddedDistributor() {
        Object[][] rows = {
            // name, Google Play services (null: missing, true/false: enabled), listed, selected
            { "with Google Play services", Boolean.TRUE, Arrays.asList(OWN, A), null },
            { "without Google Play services", null, Arrays.asList(A), A },
            { "with Google Play services disabled", Boolean.FALSE, Arrays.asList(A), A },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final Boolean services = (Boolean) r[1];
            for (int sdk : new int[] { 21, 33 }) {
                Check.row(name, sdk, () -> {
                    FakeContext context = new FakeContext();
                    context.packageManager.registerReceivers.addAll(receivers("-" + OWN, A));
                    if (services != null) {
                        context.packageManager.applications.put(DistributorChoice.GOOGLE_SERVICES_PACKAGE, "Services");
                        if (!services) {
                            context.packageManager.disabled.add(DistributorChoice.GOOGLE_SERVICES_PACKAGE);
                        }
                    }
                    Check.equal(name + ": listed", r[2], Arrays.asList(DistributorChoice.getDistributors(context)));
                    Check.equal(name + ": selected", r[3], DistributorChoice.selectDistributor(context));
                });
            }
        }
    }

    static void labelsAndInstallState() {
        Check.row("labels and install state", 33, () -> {
            FakeContext context = new FakeContext();
            context.packageManager.registerReceivers.addAll(receivers(A, B));
            context.packageManager.applications.put(A, "Alpha Push");
            Check.equal("package and label pairs; the package name where there is no label",
                    Arrays.asList(A, "Alpha Push", B, B), Arrays.asList(DistributorChoice.listDistributors(context)));
            Check.equal("installed", "installed", DistributorChoice.installState(context, A));
            Check.equal("uninstalled", "missing", DistributorChoice.installState(context, C));
            Check.equal("no name", null, DistributorChoice.installState(context, null));
            Check.equal("the saved one", null, DistributorChoice.getSavedDistributor(context));
            DistributorChoice.saveDistributor(context, B);
            Check.equal("the saved one", B, DistributorChoice.getSavedDistributor(context));
            context.packageManager.failure = new IllegalStateException("package manager has died");
            Check.equal("a failing lookup cannot tell", null, DistributorChoice.installState(context, A));
            Check.equal("a failing lookup: no list", 0, DistributorChoice.listDistributors(context).length);
        });
        Check.row("no context", 33, () -> {
            Check.equal("no context: no state", null, DistributorChoice.installState(null, A));
            Check.equal("no context: no saved one", null, DistributorChoice.getSavedDistributor(null));
        });
    }

    /** LinkActivity with a context, as Android attaches one. */
    static final class AttachedLinkActivity extends LinkActivity {
        AttachedLinkActivity(android.content.Context base) {
            attachBaseContext(base);
        }
    }

    /** A context of another application, to make a PendingIntent that it created. */
    static android.content.Context otherApplication(FakeContext context, final String packageName) {
        return new android.content.ContextWrapper(context) {
            @Override
            public String getPackageName() {
                return packageName;
            }
        };
    }

    /** The distributor link: what is started, and each answer as its result. */
    static void link() {
        final List<String> results = new ArrayList<>();
        LinkActivity.Listener natives = LinkActivity.listener;
        LinkActivity.listener = (result, distributor) -> results.add(result + " " + distributor);
        try {
            Check.row("startLink starts the activity in a task of its own", 33, () -> {
                FakeContext context = new FakeContext();
                DistributorChoice.startLink(context);
                Check.equal("one activity", 1, context.startedActivities.size());
                android.content.Intent started = context.startedActivities.get(0);
                Check.equal("LinkActivity", LinkActivity.class.getName(), started.getComponent().getClassName());
                Check.isTrue("a new task", (started.getFlags() & android.content.Intent.FLAG_ACTIVITY_NEW_TASK) != 0);
                Check.equal("no result yet", "[]", results.toString());
                context.failStartActivity = new android.content.ActivityNotFoundException("none");
                DistributorChoice.startLink(context);
                Check.equal("cannot start: unavailable", "[2 null]", results.toString());
                results.clear();
            });
            Object[][] rows = {
                // name, result code, creator of pi (null: no pi; "" a pi of another type), result
                { "a distributor answers", android.app.Activity.RESULT_OK, A, "0 " + A },
                { "an application that is no distributor answers", android.app.Activity.RESULT_OK, X, "2 null" },
                { "an answer without pi", android.app.Activity.RESULT_OK, null, "2 null" },
                { "the user goes back", android.app.Activity.RESULT_CANCELED, null, "1 null" },
            };
            for (Object[] r : rows) {
                final String name = (String) r[0];
                Check.row(name, 33, () -> {
                    FakeContext context = new FakeContext();
                    context.packageManager.registerReceivers.addAll(receivers(A, B));
                    AttachedLinkActivity activity = new AttachedLinkActivity(context);
                    activity.onCreate(null);
                    Check.equal(name + ": the link", DistributorChoice.LINK_URI,
                            String.valueOf(activity.startedForResult.getData()));
                    Check.equal(name + ": for a result", LinkActivity.REQUEST_LINK, activity.requestCode);
                    android.content.Intent data = new android.content.Intent();
                    if (r[2] != null) {
                        data.putExtra(Distributor.EXTRA_PI, android.app.PendingIntent.getBroadcast(
                                otherApplication(context, (String) r[2]), 0, new android.content.Intent(),
                                android.app.PendingIntent.FLAG_IMMUTABLE));
                    }
                    activity.onActivityResult(LinkActivity.REQUEST_LINK, (Integer) r[1], data);
                    Check.equal(name + ": result", "[" + r[3] + "]", results.toString());
                    Check.isTrue(name + ": finished", activity.finished);
                    results.clear();
                });
            }
            Check.row("no distributor handles the link", 33, () -> {
                AttachedLinkActivity activity = new AttachedLinkActivity(new FakeContext());
                activity.startFailure = new android.content.ActivityNotFoundException("no handler");
                activity.onCreate(null);
                Check.equal("unavailable", "[2 null]", results.toString());
                Check.isTrue("finished", activity.finished);
                results.clear();
            });
        } finally {
            LinkActivity.listener = natives;
        }
    }

    /** The helpers for applications that let the user choose. */
    static void userChoice() {
        Check.row("choosing by hand", 33, () -> {
            FakeContext context = new FakeContext();
            context.packageManager.registerReceivers.addAll(receivers(A, "-" + X, B, A, C));
            Check.equal("installed, each once, in order", Arrays.asList(A, B, C),
                    Arrays.asList(DistributorChoice.getDistributors(context)));
            Check.equal("several and no choice", null, DistributorChoice.selectDistributor(context));

            DistributorChoice.saveDistributor(context, B);
            Check.equal("the saved choice is selected", B, DistributorChoice.selectDistributor(context));

            DistributorChoice.forgetDistributor(context);
            Check.equal("forgotten", null, context.saved());
            context.packageManager.linkHandler = C;
            Check.equal("after forgetting, the default", C, DistributorChoice.selectDistributor(context));

            DistributorChoice.saveDistributor(context, null);
            Check.equal("saving null forgets", null, context.saved());
        });
        Check.row("no context for the helpers", 33, () -> {
            Check.equal("no context: no distributors", 0, DistributorChoice.getDistributors(null).length);
            DistributorChoice.saveDistributor(null, A);
            DistributorChoice.forgetDistributor(null);
        });
        Build.VERSION.SDK_INT = 21;
    }
}
