// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

/**
 * The native methods through which the loopback push service answers the
 * library. The library's JNI_OnLoad registers them; the program that creates
 * the JVM calls it before the first connector is made.
 */
public final class MessageReceiver {
    private MessageReceiver() {
    }

    static native void newEndpoint(String token, String endpoint);

    static native void registrationFailed(String token, String reason);

    static native void unregistered(String token);

    static native void message(String token, byte[] message, String messageId);
}
