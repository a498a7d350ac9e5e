// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.app.BroadcastOptions;
import android.app.PendingIntent;
import android.content.Context;
import android.content.Intent;
import android.os.Build;
import android.util.Log;

/**
 * A UnifiedPush distributor application, addressed by its package name.
 *
 * The native library's requests ({@link Library#register},
 * {@link Library#unregister}, {@link Library#acknowledge}) come here through
 * {@link AndroidPlatform}, from any thread, each with the distributor it goes
 * to; none of them throws: a failure is logged and the call returns. The
 * distributor answers through {@link MessageReceiver}.
 *
 * Every broadcast names the distributor's package, so the token, which is the
 * only credential between the distributor and this application, never reaches
 * another application. Log lines never contain a token.
 *
 * Which distributor to use is {@link DistributorChoice}'s.
 *
 * Each registration is recorded with the distributor that holds it
 * ({@link RegistrationRecord}), so that acknowledgements go there.
 */
final class Distributor {
    private static final String TAG = Library.TAG;

    static final String ACTION_REGISTER = "org.unifiedpush.android.distributor.REGISTER";
    static final String ACTION_UNREGISTER = "org.unifiedpush.android.distributor.UNREGISTER";
    static final String ACTION_MESSAGE_ACK = "org.unifiedpush.android.distributor.MESSAGE_ACK";
    static final String FEATURE_BYTES_MESSAGE = "org.unifiedpush.android.distributor.feature.BYTES_MESSAGE";

    static final String EXTRA_TOKEN = "token";
    static final String EXTRA_MESSAGE = "message";
    static final String EXTRA_VAPID = "vapid";
    static final String EXTRA_PI = "pi";
    static final String EXTRA_ID = "id";
    // Read by distributors that predate the PendingIntent and shared identity.
    static final String EXTRA_APPLICATION = "application";
    static final String EXTRA_FEATURES = "features";

    // The PendingIntent in "pi" is never sent: distributors below API 34 read
    // its creator package to learn who registers. It targets a package that no
    // application has, so it could not deliver anything if it were sent.
    static final String IDENTITY_PACKAGE = "org.unifiedpush.dummy_app";


    private final String packageName;
    private final Context context;

    /**
     * @param distributorName the distributor's package name
     * @param context any context of the application; the object keeps the
     *        application context, since it lives as long as its connector
     */
    Distributor(String distributorName, Context context) {
        this.packageName = distributorName;
        this.context = applicationContext(context);
    }

    /**
     * Asks the distributor for an endpoint for {@code token}. It answers with
     * NEW_ENDPOINT or REGISTRATION_FAILED. An empty description or VAPID key
     * is left out of the request.
     */
    void register(String token, String description, String vapidPublicKey) {
        try {
            if (!canSend("REGISTER", token)) {
                return;
            }
            // Before the request: the answer may come at once.
            MessageReceiver.registered(context, token, packageName);
            Intent intent = request(ACTION_REGISTER, token);
            if (!isEmpty(description)) {
                intent.putExtra(EXTRA_MESSAGE, description);
            }
            if (!isEmpty(vapidPublicKey)) {
                intent.putExtra(EXTRA_VAPID, vapidPublicKey);
            }
            intent.putExtra(EXTRA_PI, identity());
            intent.putExtra(EXTRA_APPLICATION, context.getPackageName());
            intent.putExtra(EXTRA_FEATURES, new String[] { FEATURE_BYTES_MESSAGE });
            sendSharingIdentity(intent);
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not send REGISTER to " + packageName, e);
        }
    }

    /** Asks the distributor to drop the registration of {@code token}; it answers with UNREGISTERED. */
    void unregister(String token) {
        try {
            if (!canSend("UNREGISTER", token)) {
                return;
            }
            Intent intent = request(ACTION_UNREGISTER, token);
            intent.putExtra(EXTRA_PI, identity());
            sendSharingIdentity(intent);
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not send UNREGISTER to " + packageName, e);
        }
    }

    /** Tells the distributor that the message or endpoint {@code messageId} of {@code token} arrived. */
    void acknowledge(String token, String messageId) {
        try {
            if (!canSend("MESSAGE_ACK", token)) {
                return;
            }
            if (isEmpty(messageId)) {
                Log.w(TAG, "Not sending MESSAGE_ACK without a message id");
                return;
            }
            Intent intent = request(ACTION_MESSAGE_ACK, token);
            intent.putExtra(EXTRA_ID, messageId);
            context.sendBroadcast(intent);
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not send MESSAGE_ACK to " + packageName, e);
        }
    }

    static boolean isEmpty(String s) {
        return s == null || s.isEmpty();
    }

    private static Context applicationContext(Context context) {
        if (context == null) {
            return null;
        }
        try {
            Context application = context.getApplicationContext();
            return application != null ? application : context;
        } catch (RuntimeException e) {
            return context;
        }
    }

    private boolean canSend(String what, String token) {
        if (context == null) {
            Log.w(TAG, "Not sending " + what + ": no context");
            return false;
        }
        if (isEmpty(packageName)) {
            Log.w(TAG, "Not sending " + what + ": no distributor");
            return false;
        }
        if (isEmpty(token)) {
            Log.w(TAG, "Not sending " + what + " without a token");
            return false;
        }
        return true;
    }

    private Intent request(String action, String token) {
        Intent intent = new Intent(action);
        intent.setPackage(packageName);
        intent.putExtra(EXTRA_TOKEN, token);
        return intent;
    }

    private PendingIntent identity() {
        Intent target = new Intent().setPackage(IDENTITY_PACKAGE);
        int flags = Build.VERSION.SDK_INT >= Build.VERSION_CODES.M ? PendingIntent.FLAG_IMMUTABLE : 0;
        return PendingIntent.getBroadcast(context, 0, target, flags);
    }

    // From API 34 on a distributor learns who sent REGISTER and UNREGISTER
    // from the broadcast itself, when the sender shares its identity.
    private void sendSharingIdentity(Intent intent) {
        if (Build.VERSION.SDK_INT >= Build.VERSION_CODES.UPSIDE_DOWN_CAKE) {
            Api34.sendSharingIdentity(context, intent);
        } else {
            context.sendBroadcast(intent);
        }
    }

    private static final class Api34 {
        static void sendSharingIdentity(Context context, Intent intent) {
            BroadcastOptions options = BroadcastOptions.makeBasic().setShareIdentityEnabled(true);
            context.sendBroadcast(intent, null, options.toBundle());
        }
    }
}
