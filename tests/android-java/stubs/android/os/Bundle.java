// SPDX-License-Identifier: LGPL-2.1-or-later
package android.os;

import java.io.Serializable;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Set;

/**
 * Stand-in for android.os.Bundle. Typed getters return null for a value of
 * another type, as the real class does (it logs and swallows the
 * ClassCastException).
 *
 * Stand-in only: putUnreadable() stores a value that cannot be unparcelled,
 * such as a Serializable whose class the application does not have. From API
 * 33 on values are unparcelled lazily, so only reading that key throws; below
 * 33 the whole bundle is unparcelled at its first read, so every read throws.
 */
public final class Bundle {
    private static final Object UNREADABLE = new Object();
    private final Map<String, Object> map = new LinkedHashMap<>();

    public Bundle() {
    }

    public Bundle(Bundle b) {
        map.putAll(b.map);
    }

    @standin.StandInOnly
    public void putUnreadable(String key) {
        map.put(key, UNREADABLE);
    }

    private Object read(String key) {
        if (Build.VERSION.SDK_INT < 33) {
            if (map.containsValue(UNREADABLE)) {
                throw new BadParcelableException("ClassNotFoundException when unmarshalling");
            }
        } else if (map.get(key) == UNREADABLE) {
            throw new BadParcelableException("ClassNotFoundException when unmarshalling: " + key);
        }
        return map.get(key);
    }

    public boolean containsKey(String key) {
        read(key);
        return map.containsKey(key);
    }

    public Set<String> keySet() {
        read("");
        return new HashSet<>(map.keySet());
    }

    public int size() {
        read("");
        return map.size();
    }

    /** @deprecated in API 33: use the type-safe getters. */
    @Deprecated
    public Object get(String key) {
        return read(key);
    }

    public String getString(String key) {
        Object o = read(key);
        return o instanceof String ? (String) o : null;
    }

    public byte[] getByteArray(String key) {
        Object o = read(key);
        return o instanceof byte[] ? (byte[]) o : null;
    }

    public String[] getStringArray(String key) {
        Object o = read(key);
        return o instanceof String[] ? (String[]) o : null;
    }

    public boolean getBoolean(String key, boolean defaultValue) {
        return containsKey(key) ? getBoolean(key) : defaultValue;
    }

    public boolean getBoolean(String key) {
        Object o = read(key);
        return o instanceof Boolean && (Boolean) o;
    }

    public void putString(String key, String value) {
        map.put(key, value);
    }

    public void putByteArray(String key, byte[] value) {
        map.put(key, value);
    }

    public void putStringArray(String key, String[] value) {
        map.put(key, value);
    }

    public void putBoolean(String key, boolean value) {
        map.put(key, value);
    }

    public void putInt(String key, int value) {
        map.put(key, value);
    }

    public void putParcelable(String key, Parcelable value) {
        map.put(key, value);
    }

    public void putSerializable(String key, Serializable value) {
        map.put(key, value);
    }
}
