// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

/** Compile-only stand-in for android.content.SharedPreferences (the members used). */
public interface SharedPreferences {
    String getString(String key, String defValue);

    boolean contains(String key);

    Editor edit();

    interface Editor {
        Editor putString(String key, String value);

        Editor remove(String key);

        boolean commit();

        void apply();
    }
}
