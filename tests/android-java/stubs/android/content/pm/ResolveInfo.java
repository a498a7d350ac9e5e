// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content.pm;

/** Compile-only stand-in for android.content.pm.ResolveInfo. */
public class ResolveInfo {
    public ActivityInfo activityInfo;

    public ResolveInfo() {
    }
}
