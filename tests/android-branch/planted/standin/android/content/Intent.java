// SPDX-License-Identifier: LGPL-2.1-or-later
// Must not pass: a stand-in with a method and a constant Android's Intent
// does not have.
package android.content;

public class Intent {
    public static final String ACTION_VIEW = "android.intent.action.VIEW";
    public static final String ACTION_ANDROID_DOES_NOT_HAVE = "android.intent.action.NONE";

    public Intent setPackageAndroidDoesNotHave(String packageName) {
        return this;
    }
}
