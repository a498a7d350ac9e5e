// SPDX-License-Identifier: LGPL-2.1-or-later
package android.app;

import android.os.Build;
import android.os.Bundle;

/**
 * Stand-in for android.app.BroadcastOptions, public since API 34. Calls on a
 * lower Build.VERSION.SDK_INT fail as they would on such a device.
 */
public class BroadcastOptions {
    private static final String KEY_SHARE_IDENTITY = "android:broadcast.shareIdentity";
    private boolean shareIdentity;

    private BroadcastOptions() {
    }

    private static void requireApi34() {
        if (Build.VERSION.SDK_INT < 34) {
            throw new NoClassDefFoundError("android.app.BroadcastOptions is not public below API 34");
        }
    }

    public static BroadcastOptions makeBasic() {
        requireApi34();
        return new BroadcastOptions();
    }

    public static BroadcastOptions fromBundle(Bundle options) {
        requireApi34();
        BroadcastOptions result = new BroadcastOptions();
        result.shareIdentity = options.getBoolean(KEY_SHARE_IDENTITY);
        return result;
    }

    public BroadcastOptions setShareIdentityEnabled(boolean shareIdentityEnabled) {
        shareIdentity = shareIdentityEnabled;
        return this;
    }

    public boolean isShareIdentityEnabled() {
        return shareIdentity;
    }

    public Bundle toBundle() {
        Bundle b = new Bundle();
        b.putBoolean(KEY_SHARE_IDENTITY, shareIdentity);
        return b;
    }
}
