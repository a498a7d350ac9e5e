// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content.pm;

/** Compile-only stand-in for android.content.pm.PackageInfo. */
public class PackageInfo {
    public ActivityInfo[] activities;

    public PackageInfo() {
    }
}
