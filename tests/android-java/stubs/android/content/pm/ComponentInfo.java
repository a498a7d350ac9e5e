// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content.pm;

/** Compile-only stand-in for android.content.pm.ComponentInfo. */
public class ComponentInfo extends PackageItemInfo {
    public boolean enabled = true;
    public boolean exported = false;
    /** The process the component runs in: the application's unless it declares its own. */
    public String processName;

    public ComponentInfo() {
    }
}
