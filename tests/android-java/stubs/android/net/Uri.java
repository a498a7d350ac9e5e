// SPDX-License-Identifier: LGPL-2.1-or-later
package android.net;

import android.os.Parcelable;

/** Compile-only stand-in for android.net.Uri. */
public abstract class Uri implements Parcelable {
    Uri() {
    }

    public static Uri parse(String uriString) {
        return new StringUri(uriString);
    }

    public abstract String getScheme();

    private static final class StringUri extends Uri {
        private final String text;

        StringUri(String text) {
            if (text == null) {
                throw new NullPointerException("uriString");
            }
            this.text = text;
        }

        @Override
        public String getScheme() {
            int colon = text.indexOf(':');
            return colon < 0 ? null : text.substring(0, colon);
        }

        @Override
        public String toString() {
            return text;
        }
    }
}
