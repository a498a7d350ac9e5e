// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content.pm;

/** Compile-only stand-in for android.content.pm.ServiceInfo. */
public class ServiceInfo extends ComponentInfo {
    public ServiceInfo() {
    }
}
