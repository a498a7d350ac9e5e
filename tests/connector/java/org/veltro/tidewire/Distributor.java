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

    private static final List<String[]> calls = new ArrayList<>();

    public static synchronized void reset() {
        selected = "test-distributor";
        selectThrows = false;
        constructorThrows = false;
        throwingMethods = "";
        calls.clear();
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

    public static String selectDistributor(Context context) {
        record("selectDistributor", context == null ? null : "context");
        if (selectThrows)
            throw new IllegalStateException("selectDistributor fails");
        return selected;
    }

    public Distributor(String distributorName, Context context) {
        record("<init>", distributorName);
        if (constructorThrows)
            throw new IllegalStateException("constructor fails");
        name = distributorName;
    }

    private void maybeThrow(String method) {
        if (throwingMethods.contains(method))
            throw new IllegalStateException(method + " fails");
    }

    public void register(String token, String description, String vapidPublicKey) {
        record("register", token, description, vapidPublicKey);
        maybeThrow("register");
    }

    public void unregister(String token) {
        record("unregister", token);
        maybeThrow("unregister");
    }

    public void acknowledge(String token, String messageId) {
        record("acknowledge", token, messageId);
        maybeThrow("acknowledge");
    }
}
