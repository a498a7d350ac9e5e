// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Context;
import android.content.Intent;
import android.content.SharedPreferences;
import android.content.pm.PackageManager;
import android.os.Build;
import android.os.Bundle;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/** An application context that records the broadcasts sent through it. */
final class FakeContext extends Context {
    static final String PACKAGE = "org.example.app";

    static final class Sent {
        final Intent intent;
        final String receiverPermission;
        final Bundle options; // null when sent without options

        Sent(Intent intent, String receiverPermission, Bundle options) {
            this.intent = intent;
            this.receiverPermission = receiverPermission;
            this.options = options;
        }
    }

    final List<Sent> sent = new ArrayList<>();
    final FakePackageManager packageManager = new FakePackageManager();
    final Map<String, FakeSharedPreferences> preferences = new HashMap<>();
    Context applicationContext = this;
    RuntimeException failSend;

    @Override
    public Context getApplicationContext() {
        return applicationContext;
    }

    @Override
    public String getPackageName() {
        return PACKAGE;
    }

    @Override
    public PackageManager getPackageManager() {
        return packageManager;
    }

    @Override
    public SharedPreferences getSharedPreferences(String name, int mode) {
        if (mode != MODE_PRIVATE) {
            throw new AssertionError("preferences opened with mode " + mode);
        }
        FakeSharedPreferences p = preferences.get(name);
        if (p == null) {
            p = new FakeSharedPreferences();
            preferences.put(name, p);
        }
        return p;
    }

    String saved() {
        return getSharedPreferences(Distributor.PREFERENCES_NAME, MODE_PRIVATE)
                .getString(Distributor.PREFERENCE_DISTRIBUTOR, null);
    }

    @Override
    public void sendBroadcast(Intent intent) {
        if (failSend != null) {
            throw failSend;
        }
        sent.add(new Sent(intent, null, null));
    }

    @Override
    public void sendBroadcast(Intent intent, String receiverPermission, Bundle options) {
        if (Build.VERSION.SDK_INT < 34) {
            throw new NoSuchMethodError("Context.sendBroadcast(Intent, String, Bundle) is API 34");
        }
        if (failSend != null) {
            throw failSend;
        }
        sent.add(new Sent(intent, receiverPermission, options));
    }
}
