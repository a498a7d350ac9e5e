// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content.pm;

/** Compile-only stand-in for android.content.pm.ApplicationInfo. */
public class ApplicationInfo extends PackageItemInfo {
    public boolean enabled = true;
    public String processName;

    public ApplicationInfo() {
    }
}
