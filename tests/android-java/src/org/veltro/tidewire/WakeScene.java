// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import org.qtproject.qt.android.QtNative;

/**
 * The wake process as Android and Qt start it, for tst_wakeprocess: a
 * broadcast stored while the library is not loaded, then the wake
 * service's onCreate() on a thread that plays Android's main thread, which
 * Qt's service start holds until main() has set up a QAndroidService.
 */
public final class WakeScene {
    private static Thread androidMain;
    private static volatile String outcome;

    private WakeScene() {
    }

    /** Android's main thread creates the wake service; Qt holds it at most {@code anrMillis}. */
    public static void startService(long anrMillis) {
        QtNative.anrMillis = anrMillis;
        outcome = null;
        androidMain = new Thread(() -> {
            try {
                new WakeService().onCreate();
                outcome = "released";
            } catch (RuntimeException e) {
                outcome = e.getMessage();
            }
        }, "android-main");
        androidMain.start();
    }

    /** "released", or why the service start failed. */
    public static String awaitService() throws InterruptedException {
        androidMain.join();
        return outcome;
    }
}
