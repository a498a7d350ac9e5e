// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Context;

/**
 * The native library as the Java classes see it, both ways: every native
 * method it registers, all of them in one call from its load hook (before
 * the library is loaded, each throws UnsatisfiedLinkError), and every call
 * it makes into Java, the static methods below the natives.
 *
 * What arrives goes through {@link #natives}, and the library's calls go to
 * {@link #platform}: the two places where a test puts a stand-in in place of
 * the library or of the platform.
 *
 * Plain Java: the desktop loopback distributor carries the same class.
 */
public final class Library {
    /** The tag of every log line of the Java classes. */
    static final String TAG = "Tidewire";

    private Library() {
    }

    static native void newEndpoint(String token, String endpoint);

    static native void registrationFailed(String token, String reason);

    static native void unregistered(String token);

    // The distributor cannot deliver for a while (TEMP_UNAVAILABLE).
    static native void temporarilyUnavailable(String token);

    static native void message(String token, byte[] message, String messageId);

    // Whether a live connector has claimed the token and takes its events.
    static native boolean claims(String token);

    // Events for the token are stored: whether a connector of this process
    // that can run now has claimed it, and will take them.
    static native boolean eventsStored(String token);

    // In the wake process: every connector looks for stored messages.
    static native void wakeConnectors();

    // The result of the distributor link.
    static native void linkFinished(int result, String distributor);

    /** The natives the receivers hand events to. */
    interface Natives {
        /** Whether a live connector has claimed the token; throws UnsatisfiedLinkError before the library is loaded. */
        boolean claims(String token);

        /**
         * Events for the token are in the store: true when a connector of
         * this process that can run now has claimed it, and will take them;
         * throws UnsatisfiedLinkError before the library is loaded.
         */
        boolean eventsStored(String token);

        void newEndpoint(String token, String endpoint);

        void registrationFailed(String token, String reason);

        void unregistered(String token);

        void message(String token, byte[] message, String messageId);

        void temporarilyUnavailable(String token);
    }

    /** The library's natives. */
    static final Natives NATIVE = new Natives() {
        @Override
        public boolean claims(String token) {
            return Library.claims(token);
        }

        @Override
        public boolean eventsStored(String token) {
            return Library.eventsStored(token);
        }

        @Override
        public void newEndpoint(String token, String endpoint) {
            Library.newEndpoint(token, endpoint);
        }

        @Override
        public void registrationFailed(String token, String reason) {
            Library.registrationFailed(token, reason);
        }

        @Override
        public void unregistered(String token) {
            Library.unregistered(token);
        }

        @Override
        public void message(String token, byte[] message, String messageId) {
            Library.message(token, message, messageId);
        }

        @Override
        public void temporarilyUnavailable(String token) {
            Library.temporarilyUnavailable(token);
        }
    };

    /** Where the receivers send what arrives: the library, or a test's stand-in. */
    static volatile Natives natives = NATIVE;

    /**
     * What a platform provides to the library: the distributor choice, the
     * requests to a distributor (named in each call) and the events kept for
     * the library. The calls come through JNI from any thread; what a
     * distributor answers comes back through the natives.
     */
    interface Platform {
        /** The distributor to use: the saved choice, or the only one installed; null when there is none. */
        String selectDistributor(Context context);

        /** Package name and label of each usable distributor, one pair after the other. */
        String[] listDistributors(Context context);

        String getSavedDistributor(Context context);

        void saveDistributor(Context context, String distributor);

        void forgetDistributor(Context context);

        /** "installed" or "missing"; null when it cannot tell. */
        String installState(Context context, String distributor);

        /** Asks the user for a distributor; the answer comes through {@link Library#linkFinished}. */
        void startLink(Context context);

        /** REGISTER; the token's events are kept from now on. */
        void register(Context context, String distributor, String token, String description, String vapidPublicKey);

        /** UNREGISTER. */
        void unregister(Context context, String distributor, String token);

        /** MESSAGE_ACK for the message or endpoint {@code messageId}. */
        void acknowledge(Context context, String distributor, String token, String messageId);

        /**
         * Hands the events kept for the token to the natives, on this
         * thread, before it returns; only messages with {@code messagesOnly}.
         */
        void deliverStored(Context context, String token, boolean messagesOnly);

        /** The library has forgotten the token: its events are ignored from now on. */
        void forgetToken(Context context, String token);
    }

    static final String ANDROID_PLATFORM = "org.veltro.tidewire.AndroidPlatform";
    static final String LOOPBACK_PLATFORM = "org.veltro.tidewire.LoopbackPlatform";

    /**
     * Where the library's calls go: the default platform, made on first use,
     * or a test's stand-in put here before.
     */
    static volatile Platform platform;

    // The default platform is the one of the runtime, never whichever class
    // a class path happens to hold: on Android's runtime (its java.vm.name
    // is "Dalvik", ART's too) the Android one, which the keep rules
    // (org.veltro.tidewire.**) keep under its name through R8; on any other
    // JVM the desktop loopback's, the only platform a desktop build ships.
    // Tests put theirs in place of either. Named, not referred to: this
    // source is compiled into jars that hold only one of them.
    static String defaultPlatformName(String vmName) {
        return "Dalvik".equals(vmName) ? ANDROID_PLATFORM : LOOPBACK_PLATFORM;
    }

    static Platform platform() {
        Platform p = platform;
        if (p != null) {
            return p;
        }
        synchronized (Library.class) {
            if (platform == null) {
                platform = makePlatform(defaultPlatformName(System.getProperty("java.vm.name")));
            }
            return platform;
        }
    }

    /** The platform of that name; throws IllegalStateException when it cannot be made. */
    static Platform makePlatform(String name) {
        try {
            return (Platform) Class.forName(name).getDeclaredConstructor().newInstance();
        } catch (ReflectiveOperationException | RuntimeException | LinkageError e) {
            // Thrown to the library, which prints it with the call that failed.
            throw new IllegalStateException("No platform for the library: " + name + " cannot be made", e);
        }
    }

    // The library's calls into Java. None is for an application to call.

    static String selectDistributor(Context context) {
        return platform().selectDistributor(context);
    }

    static String[] listDistributors(Context context) {
        return platform().listDistributors(context);
    }

    static String getSavedDistributor(Context context) {
        return platform().getSavedDistributor(context);
    }

    static void saveDistributor(Context context, String distributor) {
        platform().saveDistributor(context, distributor);
    }

    static void forgetDistributor(Context context) {
        platform().forgetDistributor(context);
    }

    static String installState(Context context, String distributor) {
        return platform().installState(context, distributor);
    }

    static void startLink(Context context) {
        platform().startLink(context);
    }

    static void register(Context context, String distributor, String token, String description, String vapidPublicKey) {
        platform().register(context, distributor, token, description, vapidPublicKey);
    }

    static void unregister(Context context, String distributor, String token) {
        platform().unregister(context, distributor, token);
    }

    static void acknowledge(Context context, String distributor, String token, String messageId) {
        platform().acknowledge(context, distributor, token, messageId);
    }

    static void deliverStored(Context context, String token, boolean messagesOnly) {
        platform().deliverStored(context, token, messagesOnly);
    }

    static void forgetToken(Context context, String token) {
        platform().forgetToken(context, token);
    }
}
