// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.SharedPreferences;

import java.util.HashMap;
import java.util.Map;

/** In-memory preferences; an editor's changes land on apply() or commit(). */
final class FakeSharedPreferences implements SharedPreferences {
    final Map<String, String> values = new HashMap<>();

    @Override
    public String getString(String key, String defValue) {
        String v = values.get(key);
        return v == null ? defValue : v;
    }

    @Override
    public boolean contains(String key) {
        return values.containsKey(key);
    }

    @Override
    public Editor edit() {
        return new Editor() {
            private final Map<String, String> puts = new HashMap<>();
            private final java.util.Set<String> removals = new java.util.HashSet<>();

            @Override
            public Editor putString(String key, String value) {
                puts.put(key, value);
                return this;
            }

            @Override
            public Editor remove(String key) {
                removals.add(key);
                return this;
            }

            @Override
            public boolean commit() {
                apply();
                return true;
            }

            @Override
            public void apply() {
                for (String key : removals) {
                    values.remove(key);
                }
                values.putAll(puts);
            }
        };
    }
}
