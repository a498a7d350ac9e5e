// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content.pm;

import android.content.ComponentName;
import android.content.Intent;
import android.util.AndroidException;
import java.util.List;

/** Compile-only stand-in for android.content.pm.PackageManager (the members used). */
public abstract class PackageManager {
    public static final int MATCH_DEFAULT_ONLY = 0x00010000;
    public static final int GET_META_DATA = 0x00000080;
    public static final int GET_ACTIVITIES = 0x00000001;

    public PackageInfo getPackageInfo(String packageName, int flags) throws NameNotFoundException {
        throw new NameNotFoundException(packageName);
    }

    public static class NameNotFoundException extends AndroidException {
        private static final long serialVersionUID = 1L;

        public NameNotFoundException(String name) {
            super(name);
        }
    }

    public abstract ServiceInfo getServiceInfo(ComponentName component, int flags) throws NameNotFoundException;

    /** @deprecated in API 33: use the overload with ComponentInfoFlags. */
    @Deprecated
    public abstract ActivityInfo getReceiverInfo(ComponentName component, int flags) throws NameNotFoundException;

    /** Added in API 33. */
    public ActivityInfo getReceiverInfo(ComponentName component, ComponentInfoFlags flags)
            throws NameNotFoundException {
        throw new UnsupportedOperationException("not implemented in subclass");
    }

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

    /** @deprecated in API 33: use the overload with ApplicationInfoFlags. */
    @Deprecated
    public abstract ApplicationInfo getApplicationInfo(String packageName, int flags) throws NameNotFoundException;

    /** Added in API 33. */
    public ApplicationInfo getApplicationInfo(String packageName, ApplicationInfoFlags flags)
            throws NameNotFoundException {
        throw new UnsupportedOperationException("not implemented in subclass");
    }

    public abstract CharSequence getApplicationLabel(ApplicationInfo info);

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

    /** Added in API 33. */
    public static final class ApplicationInfoFlags {
        private final long value;

        private ApplicationInfoFlags(long value) {
            this.value = value;
        }

        public static ApplicationInfoFlags of(long value) {
            return new ApplicationInfoFlags(value);
        }

        public long getValue() {
            return value;
        }
    }

    /** Added in API 33. */
    public static final class ComponentInfoFlags {
        private final long value;

        private ComponentInfoFlags(long value) {
            this.value = value;
        }

        public static ComponentInfoFlags of(long value) {
            return new ComponentInfoFlags(value);
        }

        public long getValue() {
            return value;
        }
    }
}
