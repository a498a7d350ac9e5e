// SPDX-License-Identifier: LGPL-2.1-or-later
package org.qtproject.qt.android;

import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;

/**
 * Stand-in for the part of Qt's QtNative that starts a service's Qt: the
 * application's main() runs on a thread of its own, and the Android main
 * thread waits in waitForServiceSetup() until a QAndroidService has run its
 * first event-loop turn (Qt 6.4 to 6.11). With a plain QCoreApplication
 * nothing releases it: on a device the system then ends the process
 * (ANR); here the wait ends after {@link #anrMillis} with an error.
 */
public final class QtNative {
    /** Stand-in only: starts the application's main() on a thread of its own. */
    @standin.StandInOnly
    public static volatile Runnable startApplication;
    /** Stand-in only: how long the Android main thread may wait. */
    @standin.StandInOnly
    public static volatile long anrMillis = 5000;

    private static final Semaphore setup = new Semaphore(0);

    private QtNative() {
    }

    /** Blocks the calling thread (Android's main thread) until the service's Qt is set up. */
    public static void waitForServiceSetup() {
        try {
            if (!setup.tryAcquire(anrMillis, TimeUnit.MILLISECONDS)) {
                throw new IllegalStateException("ANR: the service's main() never released waitForServiceSetup()");
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException("interrupted");
        }
    }

    /** Stand-in only: what a QAndroidService does on its first event-loop turn. */
    @standin.StandInOnly
    public static void serviceSetupDone() {
        setup.release();
    }
}
