// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

/**
 * The native library as the Java classes see it: every native method it
 * registers, all of them in one call from its load hook. Before the library
 * is loaded, each throws UnsatisfiedLinkError.
 *
 * What arrives goes through {@link #natives}, the one place where a test
 * puts a stand-in in place of the library.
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
}
