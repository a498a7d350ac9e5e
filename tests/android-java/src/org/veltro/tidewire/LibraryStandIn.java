// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

/**
 * Stands in for the library's natives in the tests: a loaded library whose
 * connector has claimed every token, and takes the stored events at once,
 * on the receiver's thread. Calls a test does not override are ignored.
 */
abstract class LibraryStandIn implements Library.Natives {
    @Override
    public boolean claims(String token) {
        return true;
    }

    /** As the library: a connector that claimed the token takes the stored events (here at once). */
    @Override
    public boolean eventsStored(String token) {
        if (!claims(token)) {
            return false;
        }
        MessageReceiver.deliverStored(null, token, false);
        return true;
    }

    @Override
    public void newEndpoint(String token, String endpoint) {
    }

    @Override
    public void registrationFailed(String token, String reason) {
    }

    @Override
    public void unregistered(String token) {
    }

    @Override
    public void temporarilyUnavailable(String token) {
    }
}
