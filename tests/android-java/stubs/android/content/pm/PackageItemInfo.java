// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content.pm;

/** Compile-only stand-in for android.content.pm.PackageItemInfo. */
public class PackageItemInfo {
    public String name;
    public String packageName;
    /** Filled in only when GET_META_DATA was asked for. */
    public android.os.Bundle metaData;

    public PackageItemInfo() {
    }
}
