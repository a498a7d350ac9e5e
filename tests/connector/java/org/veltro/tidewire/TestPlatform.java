// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Context;
import java.util.ArrayList;
import java.util.List;

/**
 * Test double of the platform, put in place through {@link Library#platform}:
 * records every call the native library makes into Java, and can be told to
 * fail; and helpers that play the distributor's answers, calling the natives
 * of {@link Library} from the calling thread or from a Java thread.
 */
public class TestPlatform implements Library.Platform {
    /** What selectDistributor returns; null means none. */
    public static String selected = "test-distributor";
    public static boolean selectThrows = false;
    /** Requests to a distributor named here (register, unregister, acknowledge) throw after recording. */
    public static String throwingMethods = "";
    /** Distributors that are no longer installed, separated by spaces. */
    public static String missing = "";
    /** What listDistributors returns: package name and label, one pair after the other. */
    public static String[] usable = { "test-distributor", "Test Distributor" };
    public static String saved = null;

    /**
     * A failure the test asked for. The library prints what it clears: one
     * line, without a stack trace that would bury a real failure's report.
     */
    static final class PlannedFailure extends RuntimeException {
        private static final long serialVersionUID = 1L;

        PlannedFailure(String message) {
            super(message, null, false, false);
        }
    }

    private static final List<String[]> calls = new ArrayList<>();
    // Requests with the distributor they went to: {name, method, arguments...}.
    private static final List<String[]> routed = new ArrayList<>();
    // The library asks for the events kept for a token: {token, thread}.
    private static final List<String[]> requests = new ArrayList<>();
    // Tokens the library has forgotten, in order.
    private static final List<String[]> forgotten = new ArrayList<>();

    /** Puts a new double in place of the platform, for the rest of the JVM's life. */
    public static void install() {
        Library.platform = new TestPlatform();
    }

    /** Forgets what was recorded and what the test asked for; the platform in place stays. */
    public static synchronized void reset() {
        selected = "test-distributor";
        selectThrows = false;
        throwingMethods = "";
        missing = "";
        usable = new String[] { "test-distributor", "Test Distributor" };
        saved = null;
        calls.clear();
        routed.clear();
        requests.clear();
        forgotten.clear();
    }

    public static synchronized String[][] takeRoutedCalls() {
        String[][] taken = routed.toArray(new String[0][]);
        routed.clear();
        return taken;
    }

    /** The usable ones that are not missing. */
    @Override
    public String[] listDistributors(Context context) {
        java.util.List<String> pairs = new ArrayList<>();
        for (int i = 0; i + 1 < usable.length; i += 2) {
            if (!isMissing(usable[i])) {
                pairs.add(usable[i]);
                pairs.add(usable[i + 1]);
            }
        }
        return pairs.toArray(new String[0]);
    }

    @Override
    public String getSavedDistributor(Context context) {
        synchronized (TestPlatform.class) {
            return saved;
        }
    }

    @Override
    public void saveDistributor(Context context, String distributorName) {
        synchronized (TestPlatform.class) {
            record("saveDistributor", distributorName);
            saved = distributorName;
        }
    }

    @Override
    public void forgetDistributor(Context context) {
        synchronized (TestPlatform.class) {
            record("forgetDistributor");
            saved = null;
        }
    }

    @Override
    public void startLink(Context context) {
        record("startLink");
    }

    /** Not recorded: the library asks before every command. */
    @Override
    public String installState(Context context, String distributorName) {
        if (distributorName == null || distributorName.isEmpty())
            return null;
        return isMissing(distributorName) ? "missing" : "installed";
    }

    private static synchronized void route(String name, String... call) {
        String[] withName = new String[call.length + 1];
        withName[0] = name;
        System.arraycopy(call, 0, withName, 1, call.length);
        routed.add(withName);
        calls.add(call);
    }

    /** Every call since the last take, oldest first; each is {name, arguments...}. */
    public static synchronized String[][] takeCalls() {
        String[][] taken = calls.toArray(new String[0][]);
        calls.clear();
        return taken;
    }

    private static synchronized void record(String... call) {
        calls.add(call);
    }

    /** null when selected is null; else the saved one while installed; else selected while installed. */
    @Override
    public String selectDistributor(Context context) {
        record("selectDistributor", context == null ? null : "context");
        if (selectThrows)
            throw new PlannedFailure("selectDistributor fails");
        synchronized (TestPlatform.class) {
            if (selected == null)
                return null;
            if (saved != null && !isMissing(saved))
                return saved;
            return isMissing(selected) ? null : selected;
        }
    }

    private static boolean isMissing(String name) {
        return (" " + missing + " ").contains(" " + name + " ");
    }

    private static void maybeThrow(String method) {
        if (throwingMethods.contains(method))
            throw new PlannedFailure(method + " fails");
    }

    @Override
    public void register(Context context, String distributor, String token, String description, String vapidPublicKey) {
        route(distributor, "register", token, description, vapidPublicKey);
        maybeThrow("register");
    }

    @Override
    public void unregister(Context context, String distributor, String token) {
        route(distributor, "unregister", token);
        maybeThrow("unregister");
    }

    @Override
    public void acknowledge(Context context, String distributor, String token, String messageId) {
        route(distributor, "acknowledge", token, messageId);
        maybeThrow("acknowledge");
    }

    /** Recorded as {token, thread}: this double keeps no events. */
    @Override
    public void deliverStored(Context context, String token, boolean messagesOnly) {
        synchronized (TestPlatform.class) {
            requests.add(new String[] {token, Thread.currentThread().getName()});
        }
    }

    @Override
    public void forgetToken(Context context, String token) {
        synchronized (TestPlatform.class) {
            forgotten.add(new String[] {token});
        }
    }

    /** Every request for stored events since the last take, oldest first. */
    public static synchronized String[][] takeRequests() {
        String[][] taken = requests.toArray(new String[0][]);
        requests.clear();
        return taken;
    }

    /** Every token forgotten since the last take, oldest first, each as {token}. */
    public static synchronized String[][] takeForgotten() {
        String[][] taken = forgotten.toArray(new String[0][]);
        forgotten.clear();
        return taken;
    }

    // The distributor's side.

    /** The distributor link answers, from a Java thread of its own. */
    public static void finishLinkOnThread(final int result, final String distributor) throws InterruptedException {
        Thread thread = new Thread(() -> Library.linkFinished(result, distributor), "link-activity");
        thread.start();
        thread.join();
    }

    public static boolean claimsToken(String token) {
        return Library.claims(token);
    }

    /** A distributor's answer, handed to the platform in place. */
    public static void fire(String kind, String token, String text, byte[] bytes) {
        ((TestPlatform) Library.platform).receive(kind, token, text, bytes);
    }

    /** Straight to the natives: this double keeps nothing. */
    void receive(String kind, String token, String text, byte[] bytes) {
        switch (kind) {
        case "newEndpoint": Library.newEndpoint(token, text); break;
        case "registrationFailed": Library.registrationFailed(token, text); break;
        case "unregistered": Library.unregistered(token); break;
        case "temporarilyUnavailable": Library.temporarilyUnavailable(token); break;
        case "message":
            Library.message(token, bytes, text);
            // The library must not hold on to the array's elements.
            if (bytes != null)
                java.util.Arrays.fill(bytes, (byte) 0x5a);
            break;
        default: throw new IllegalArgumentException(kind);
        }
    }

    /** Fires each event in turn from a new Java thread and waits for it. */
    public static void fireOnThread(final String[] kinds, final String[] tokens,
                                    final String[] texts, final byte[][] bytes)
            throws InterruptedException {
        Thread thread = new Thread(() -> {
            for (int i = 0; i < kinds.length; ++i)
                fire(kinds[i], tokens[i], texts[i], bytes[i]);
        }, "distributor-callbacks");
        thread.start();
        thread.join();
    }
}
