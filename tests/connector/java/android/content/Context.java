// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

/** Stand-in for the Android class, so that signatures resolve on a desktop JVM. */
public class Context {
}
