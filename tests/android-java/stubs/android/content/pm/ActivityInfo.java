// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content.pm;

/** Compile-only stand-in for android.content.pm.ActivityInfo (also describes receivers). */
public class ActivityInfo extends ComponentInfo {
    public ActivityInfo() {
    }
}
