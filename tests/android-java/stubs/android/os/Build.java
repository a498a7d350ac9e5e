// SPDX-License-Identifier: LGPL-2.1-or-later
package android.os;

/** Compile-only stand-in for android.os.Build. */
public class Build {
    public static class VERSION {
        /**
         * Not final here, unlike on a device, so that javac does not inline it
         * into the classes under test and the tests can pick the device level.
         */
        public static int SDK_INT = 21;
    }

    public static class VERSION_CODES {
        public static final int LOLLIPOP = 21;
        public static final int M = 23;
        public static final int O = 26;
        public static final int R = 30;
        public static final int S = 31;
        public static final int TIRAMISU = 33;
        public static final int UPSIDE_DOWN_CAKE = 34;
    }
}
