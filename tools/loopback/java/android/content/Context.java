// SPDX-License-Identifier: LGPL-2.1-or-later
package android.content;

/**
 * Stand-in for the Android class that the distributor's method signatures
 * name. A desktop has no application context: the native library passes null.
 */
public abstract class Context {
}
