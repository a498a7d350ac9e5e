// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content.pm;

import android.content.Intent;
import java.util.List;

/** Compile-only stand-in for android.content.pm.PackageManager (the members used). */
public abstract class PackageManager {
    public static final int MATCH_DEFAULT_ONLY = 0x00010000;

    /** @deprecated in API 33: use the overload with ResolveInfoFlags. */
    @Deprecated
    public abstract List<ResolveInfo> queryBroadcastReceivers(Intent intent, int flags);

    /** Added in API 33. */
    public List<ResolveInfo> queryBroadcastReceivers(Intent intent, ResolveInfoFlags flags) {
        throw new UnsupportedOperationException("not implemented in subclass");
    }

    /** @deprecated in API 33: use the overload with ResolveInfoFlags. */
    @Deprecated
    public abstract ResolveInfo resolveActivity(Intent intent, int flags);

    /** Added in API 33. */
    public ResolveInfo resolveActivity(Intent intent, ResolveInfoFlags flags) {
        throw new UnsupportedOperationException("not implemented in subclass");
    }

    /** Added in API 33. */
    public static final class ResolveInfoFlags {
        private final long value;

        private ResolveInfoFlags(long value) {
            this.value = value;
        }

        public static ResolveInfoFlags of(long value) {
            return new ResolveInfoFlags(value);
        }

        public long getValue() {
            return value;
        }
    }
}
