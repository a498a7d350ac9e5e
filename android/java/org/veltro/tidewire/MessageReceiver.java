// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.BroadcastReceiver;
import android.content.Context;
import android.content.Intent;
import android.util.Log;

import java.nio.charset.StandardCharsets;

/**
 * Receives what the distributor sends to this application and passes it to
 * the native library, which hands it to its connectors.
 *
 * The receiver is exported, so anyone can send to it; the token is what tells
 * the connectors whether an intent is theirs. An intent without a token is
 * therefore dropped here. Extras are read one by one and each read may fail
 * (a distributor once sent "reason" as a serialized class that applications
 * did not have), so nothing is assumed about them, and no exception leaves
 * {@link #onReceive}.
 *
 * The four native methods are registered by the native library when it is
 * loaded. A broadcast that arrives before that (the process was started for
 * it and the Qt application is not running) is dropped without an
 * acknowledgement, so that the distributor may deliver it again.
 */
public class MessageReceiver extends BroadcastReceiver {
    private static final String TAG = Distributor.TAG;

    static final String ACTION_NEW_ENDPOINT = "org.unifiedpush.android.connector.NEW_ENDPOINT";
    static final String ACTION_REGISTRATION_FAILED = "org.unifiedpush.android.connector.REGISTRATION_FAILED";
    static final String ACTION_UNREGISTERED = "org.unifiedpush.android.connector.UNREGISTERED";
    static final String ACTION_MESSAGE = "org.unifiedpush.android.connector.MESSAGE";
    static final String ACTION_TEMP_UNAVAILABLE = "org.unifiedpush.android.connector.TEMP_UNAVAILABLE";

    /** Every action this receiver takes; the manifest's intent filter lists the same. */
    static final String[] ACTIONS = {
        ACTION_NEW_ENDPOINT, ACTION_REGISTRATION_FAILED, ACTION_UNREGISTERED, ACTION_MESSAGE, ACTION_TEMP_UNAVAILABLE,
    };

    static final String EXTRA_ENDPOINT = "endpoint";
    static final String EXTRA_REASON = "reason";
    static final String EXTRA_BYTES_MESSAGE = "bytesMessage";

    // Registered by the native library's load hook, which hands each call to
    // its connectors.
    static native void newEndpoint(String token, String endpoint);

    static native void registrationFailed(String token, String reason);

    static native void unregistered(String token);

    static native void message(String token, byte[] message, String messageId);

    /** Where the receiver sends what it received; the tests put a recorder in place of the natives. */
    interface Callbacks {
        void newEndpoint(String token, String endpoint);

        void registrationFailed(String token, String reason);

        void unregistered(String token);

        void message(String token, byte[] message, String messageId);
    }

    static final Callbacks NATIVE = new Callbacks() {
        @Override
        public void newEndpoint(String token, String endpoint) {
            MessageReceiver.newEndpoint(token, endpoint);
        }

        @Override
        public void registrationFailed(String token, String reason) {
            MessageReceiver.registrationFailed(token, reason);
        }

        @Override
        public void unregistered(String token) {
            MessageReceiver.unregistered(token);
        }

        @Override
        public void message(String token, byte[] message, String messageId) {
            MessageReceiver.message(token, message, messageId);
        }
    };

    static volatile Callbacks callbacks = NATIVE;

    public MessageReceiver() {
    }

    @Override
    public void onReceive(Context context, Intent intent) {
        try {
            handle(context, intent);
        } catch (UnsatisfiedLinkError e) {
            Log.w(TAG, "Native library not loaded: dropping " + describe(intent));
        } catch (RuntimeException e) {
            Log.w(TAG, "Could not handle " + describe(intent), e);
        }
    }

    private static void handle(Context context, Intent intent) {
        String action = intent == null ? null : intent.getAction();
        if (action == null) {
            return;
        }
        if (!isOurs(action)) {
            Log.d(TAG, "Ignoring unknown action " + action);
            return;
        }
        String token = readString(intent, Distributor.EXTRA_TOKEN);
        if (Distributor.isEmpty(token)) {
            Log.w(TAG, "Ignoring " + describe(intent) + " without a token");
            return;
        }
        switch (action) {
        case ACTION_NEW_ENDPOINT: {
            String endpoint = readString(intent, EXTRA_ENDPOINT);
            if (Distributor.isEmpty(endpoint)) {
                Log.w(TAG, "Ignoring NEW_ENDPOINT without an endpoint");
                return;
            }
            String id = readString(intent, Distributor.EXTRA_ID);
            callbacks.newEndpoint(token, endpoint);
            // Acknowledged only once the library has taken the endpoint.
            if (!Distributor.isEmpty(id)) {
                acknowledge(context, token, id);
            }
            return;
        }
        case ACTION_REGISTRATION_FAILED:
            // The reason is only a text for the log, so one that cannot be
            // read does not hold back the failure itself.
            callbacks.registrationFailed(token, readString(intent, EXTRA_REASON));
            return;
        case ACTION_UNREGISTERED:
            callbacks.unregistered(token);
            return;
        case ACTION_MESSAGE: {
            byte[] message = readBytes(intent, EXTRA_BYTES_MESSAGE);
            if (message == null) {
                // Distributors of the first protocol version send text.
                String text = readString(intent, Distributor.EXTRA_MESSAGE);
                message = text == null ? null : text.getBytes(StandardCharsets.UTF_8);
            }
            if (message == null) {
                Log.w(TAG, "Ignoring MESSAGE without content");
                return;
            }
            callbacks.message(token, message, readString(intent, Distributor.EXTRA_ID));
            return;
        }
        case ACTION_TEMP_UNAVAILABLE:
            Log.i(TAG, "The distributor is temporarily unavailable");
            return;
        default:
            return;
        }
    }

    private static boolean isOurs(String action) {
        for (String known : ACTIONS) {
            if (known.equals(action)) {
                return true;
            }
        }
        return false;
    }

    // The sender of NEW_ENDPOINT does not identify itself, so the
    // acknowledgement goes to the distributor this application uses.
    private static void acknowledge(Context context, String token, String id) {
        String distributor = context == null ? null : Distributor.savedDistributor(context);
        if (distributor == null) {
            Log.w(TAG, "No distributor to acknowledge the endpoint to");
            return;
        }
        new Distributor(distributor, context).acknowledge(token, id);
    }

    private static String readString(Intent intent, String name) {
        try {
            return intent.getStringExtra(name);
        } catch (RuntimeException e) {
            Log.w(TAG, "Unreadable extra \"" + name + "\": " + e.getClass().getName());
            return null;
        }
    }

    private static byte[] readBytes(Intent intent, String name) {
        try {
            return intent.getByteArrayExtra(name);
        } catch (RuntimeException e) {
            Log.w(TAG, "Unreadable extra \"" + name + "\": " + e.getClass().getName());
            return null;
        }
    }

    private static String describe(Intent intent) {
        String action = intent == null ? null : intent.getAction();
        if (action == null) {
            return "a broadcast";
        }
        int dot = action.lastIndexOf('.');
        return dot < 0 ? action : action.substring(dot + 1);
    }
}
