// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.BroadcastReceiver;
import android.content.Context;
import android.content.Intent;
import android.util.Log;

import java.io.File;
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
 * Every event for a token this application registered is first kept in the
 * application's no-backup storage ({@link Inbox}, {@link EventStore}), and a
 * message is acknowledged to the distributor once it is there; events for
 * other tokens are ignored. A connector of this process that can run now
 * takes it from there ({@link #deliverStored}, which the library asks for
 * through {@link AndroidPlatform}); when there is none (the
 * native library is not loaded, or Qt has stopped the connector's thread
 * while the application is in the background), the broadcast is held while
 * the application's wake process delivers it ({@link WakeUp}).
 *
 * What it keeps goes to the native library through {@link Library}.
 */
public class MessageReceiver extends BroadcastReceiver {
    private static final String TAG = Library.TAG;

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

    /** The folder of the event store, in getNoBackupFilesDir(). */
    static final String STORE_FOLDER = "tidewire-events";

    /** The process's inbox; a test puts a new one in place to play a new process. */
    static volatile Inbox inbox = new Inbox();
    // The store's folder, once known: the library asks for stored events
    // with the application context, which a desktop JVM does not have.
    private static volatile File storeDirectory;

    public MessageReceiver() {
    }

    @Override
    public void onReceive(Context context, Intent intent) {
        try {
            useAndroidFolderSync();
            EventStore.Event event = read(intent);
            if (event != null) {
                Inbox.Receipt receipt = inbox.receive(event, Library.natives, new AndroidHost(context));
                if (receipt != null && receipt.wake) {
                    WakeUp.wake(this, context, intent, receipt);
                }
            }
        } catch (RuntimeException | LinkageError e) {
            Log.w(TAG, "Could not handle " + describe(intent), e);
        }
    }

    /**
     * Delivers the stored events of {@code token} through the natives, in
     * order; only messages with {@code messagesOnly}, as a wake process
     * delivers. The native library asks for it ({@link AndroidPlatform}) on
     * the thread of a connector that has claimed the token, from its event
     * loop.
     */
    static void deliverStored(Context context, String token, boolean messagesOnly) {
        try {
            useAndroidFolderSync();
            inbox.deliverStored(token, messagesOnly, Library.natives, new AndroidHost(context));
        } catch (RuntimeException | LinkageError e) {
            Log.w(TAG, "Could not deliver stored events", e);
        }
    }

    /**
     * A token the application asks {@code distributor} to register: its
     * events are kept from now on. False when it cannot be recorded.
     */
    static boolean registered(Context context, String token, String distributor) {
        try {
            useAndroidFolderSync();
            return inbox.registered(token, distributor, new AndroidHost(context));
        } catch (RuntimeException | LinkageError e) {
            Log.w(TAG, "Could not record a registration", e);
            return false;
        }
    }

    /**
     * The library has forgotten {@code token} (unregistered, moved to
     * another distributor, or its distributor gone): it leaves the
     * registration record, and its events are ignored from now on.
     */
    static void forgetToken(Context context, String token) {
        try {
            useAndroidFolderSync();
            inbox.forget(token, new AndroidHost(context));
        } catch (RuntimeException | LinkageError e) {
            Log.w(TAG, "Could not record an unregistration", e);
        }
    }

    /** The distributor that holds {@code token}, as recorded; null when unknown. */
    static String distributorOf(Context context, String token) {
        try {
            useAndroidFolderSync();
            return inbox.distributorOf(token, new AndroidHost(context));
        } catch (RuntimeException | LinkageError e) {
            Log.w(TAG, "Could not read the registration record", e);
            return null;
        }
    }

    // android.system.Os opens without following links and syncs a folder
    // from API 21 on; java.nio.file needs API 26. Stand-ins of the tests put
    // their own in place first.
    private static void useAndroidFolderSync() {
        AndroidFiles.install();
    }

    /** The platform as the inbox needs it. */
    static final class AndroidHost implements Inbox.Host {
        private final Context context;

        AndroidHost(Context context) {
            this.context = context;
        }

        @Override
        public File storeDirectory() {
            if (context != null) {
                try {
                    Context application = context.getApplicationContext();
                    File base = (application != null ? application : context).getNoBackupFilesDir();
                    if (base != null) {
                        storeDirectory = new File(base, STORE_FOLDER);
                    }
                } catch (RuntimeException e) {
                    Log.w(TAG, "No folder for the event store: " + e);
                }
            }
            return storeDirectory;
        }

        @Override
        public File stateFolder() {
            // Qt's configuration folder on Android, where the library keeps
            // its client state files.
            try {
                Context application = context == null ? null : context.getApplicationContext();
                File files = application == null ? null : application.getFilesDir();
                return files == null ? null : new File(files, "settings");
            } catch (RuntimeException e) {
                return null;
            }
        }

        @Override
        public void acknowledge(String token, String id, String distributor) {
            MessageReceiver.acknowledge(context, token, id, distributor);
        }
    }

    /** The event an intent carries; null, logged, for one that is not ours or is incomplete. */
    private static EventStore.Event read(Intent intent) {
        String action = intent == null ? null : intent.getAction();
        if (action == null) {
            return null;
        }
        if (!isOurs(action)) {
            Log.d(TAG, "Ignoring unknown action " + action);
            return null;
        }
        String token = readString(intent, Distributor.EXTRA_TOKEN);
        if (Distributor.isEmpty(token)) {
            Log.w(TAG, "Ignoring " + describe(intent) + " without a token");
            return null;
        }
        long now = System.currentTimeMillis();
        switch (action) {
        case ACTION_NEW_ENDPOINT: {
            String endpoint = readString(intent, EXTRA_ENDPOINT);
            if (Distributor.isEmpty(endpoint)) {
                Log.w(TAG, "Ignoring NEW_ENDPOINT without an endpoint");
                return null;
            }
            return new EventStore.Event(EventStore.NEW_ENDPOINT, token, endpoint,
                    nonEmpty(readString(intent, Distributor.EXTRA_ID)), null, now);
        }
        case ACTION_REGISTRATION_FAILED:
            // The reason is only a text for the log, so one that cannot be
            // read does not hold back the failure itself.
            return new EventStore.Event(EventStore.REGISTRATION_FAILED, token, readString(intent, EXTRA_REASON), null,
                    null, now);
        case ACTION_UNREGISTERED:
            return new EventStore.Event(EventStore.UNREGISTERED, token, null, null, null, now);
        case ACTION_TEMP_UNAVAILABLE:
            // The registration stands; AND_3.1's optional "newDistributor"
            // is only a hint for the user, and not acted on.
            Log.i(TAG, "The distributor is temporarily unavailable");
            return new EventStore.Event(EventStore.TEMP_UNAVAILABLE, token, null, null, null, now);
        case ACTION_MESSAGE: {
            byte[] message = readBytes(intent, EXTRA_BYTES_MESSAGE);
            if (message == null) {
                // Distributors of the first protocol version send text.
                String text = readString(intent, Distributor.EXTRA_MESSAGE);
                message = text == null ? null : text.getBytes(StandardCharsets.UTF_8);
            }
            if (message == null) {
                Log.w(TAG, "Ignoring MESSAGE without content");
                return null;
            }
            return new EventStore.Event(EventStore.MESSAGE, token, null,
                    nonEmpty(readString(intent, Distributor.EXTRA_ID)), message, now);
        }
        default:
            return null;
        }
    }

    private static String nonEmpty(String s) {
        return Distributor.isEmpty(s) ? null : s;
    }

    private static boolean isOurs(String action) {
        for (String known : ACTIONS) {
            if (known.equals(action)) {
                return true;
            }
        }
        return false;
    }

    // Distributors do not identify themselves when they send: the
    // acknowledgement goes to the distributor the token was registered with.
    private static void acknowledge(Context context, String token, String id, String holder) {
        String distributor = holder != null ? holder : context == null ? null : DistributorChoice.savedDistributor(context);
        if (distributor == null) {
            Log.w(TAG, "No distributor to acknowledge to");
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
