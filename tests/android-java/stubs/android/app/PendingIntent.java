// SPDX-License-Identifier: LGPL-2.1-or-later
package android.app;

import android.content.Context;
import android.content.Intent;
import android.os.Build;
import android.os.Parcelable;

/**
 * Stand-in for android.app.PendingIntent. It enforces what a device of the
 * level in Build.VERSION.SDK_INT enforces about the mutability flags.
 */
public final class PendingIntent implements Parcelable {
    public static final int FLAG_ONE_SHOT = 1 << 30;
    public static final int FLAG_NO_CREATE = 1 << 29;
    public static final int FLAG_CANCEL_CURRENT = 1 << 28;
    public static final int FLAG_UPDATE_CURRENT = 1 << 27;
    /** Added in API 23. */
    public static final int FLAG_IMMUTABLE = 1 << 26;
    /** Added in API 31. */
    public static final int FLAG_MUTABLE = 1 << 25;

    private final String creatorPackage;
    private final Intent intent;
    private final int flags;

    private PendingIntent(String creatorPackage, Intent intent, int flags) {
        this.creatorPackage = creatorPackage;
        this.intent = intent;
        this.flags = flags;
    }

    public static PendingIntent getBroadcast(Context context, int requestCode, Intent intent, int flags) {
        int sdk = Build.VERSION.SDK_INT;
        // Stricter than a device, which ignores the bit it does not know, so
        // that a test notices a flag used without a version check.
        if (sdk < 23 && (flags & FLAG_IMMUTABLE) != 0) {
            throw new IllegalArgumentException("FLAG_IMMUTABLE is unknown below API 23");
        }
        if (sdk >= 31 && (flags & (FLAG_IMMUTABLE | FLAG_MUTABLE)) == 0) {
            throw new IllegalArgumentException("Targeting S+ requires FLAG_IMMUTABLE or FLAG_MUTABLE");
        }
        return new PendingIntent(context.getPackageName(), intent, flags);
    }

    /** Added in API 17. */
    public String getCreatorPackage() {
        return creatorPackage;
    }

    /** Added in API 31. */
    public boolean isImmutable() {
        return (flags & FLAG_IMMUTABLE) != 0;
    }

    /** Stand-in only: the intent this PendingIntent would send. */
    @standin.StandInOnly
    public Intent peekIntent() {
        return intent;
    }
}
