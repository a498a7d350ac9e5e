// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Context;
import java.util.ArrayList;
import java.util.List;

/**
 * Test double of the distributor binding: records every call the native
 * library makes, and can be told to fail.
 */
public class Distributor {
    /** What selectDistributor returns; null means none. */
    public static String selected = "test-distributor";
    public static boolean selectThrows = false;
    public static boolean constructorThrows = false;
    /** Instance methods named here throw a RuntimeException after recording. */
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
    // Instance calls with the distributor they went to: {name, method, arguments...}.
    private static final List<String[]> routed = new ArrayList<>();

    public static synchronized void reset() {
        selected = "test-distributor";
        selectThrows = false;
        constructorThrows = false;
        throwingMethods = "";
        missing = "";
        usable = new String[] { "test-distributor", "Test Distributor" };
        saved = null;
        calls.clear();
        routed.clear();
    }

    public static synchronized String[][] takeRoutedCalls() {
        String[][] taken = routed.toArray(new String[0][]);
        routed.clear();
        return taken;
    }

    /** The usable ones that are not missing. */
    public static String[] listDistributors(Context context) {
        java.util.List<String> pairs = new ArrayList<>();
        for (int i = 0; i + 1 < usable.length; i += 2) {
            if (!isMissing(usable[i])) {
                pairs.add(usable[i]);
                pairs.add(usable[i + 1]);
            }
        }
        return pairs.toArray(new String[0]);
    }

    public static synchronized String getSavedDistributor(Context context) {
        return saved;
    }

    public static synchronized void saveDistributor(Context context, String distributorName) {
        record("saveDistributor", distributorName);
        saved = distributorName;
    }

    public static synchronized void forgetDistributor(Context context) {
        record("forgetDistributor");
        saved = null;
    }

    public static void startLink(Context context) {
        record("startLink");
    }

    /** Not recorded: the library asks before every command. */
    public static String installState(Context context, String distributorName) {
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

    private final String name;

    /** null when selected is null; else the saved one while installed; else selected while installed. */
    public static String selectDistributor(Context context) {
        record("selectDistributor", context == null ? null : "context");
        if (selectThrows)
            throw new PlannedFailure("selectDistributor fails");
        synchronized (Distributor.class) {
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

    public Distributor(String distributorName, Context context) {
        record("<init>", distributorName);
        if (constructorThrows)
            throw new PlannedFailure("constructor fails");
        name = distributorName;
    }

    private void maybeThrow(String method) {
        if (throwingMethods.contains(method))
            throw new PlannedFailure(method + " fails");
    }

    public void register(String token, String description, String vapidPublicKey) {
        route(name, "register", token, description, vapidPublicKey);
        maybeThrow("register");
    }

    public void unregister(String token) {
        route(name, "unregister", token);
        maybeThrow("unregister");
    }

    public void acknowledge(String token, String messageId) {
        route(name, "acknowledge", token, messageId);
        maybeThrow("acknowledge");
    }
}
