// SPDX-License-Identifier: LGPL-2.1-or-later
package android.os;

/** Compile-only stand-in for android.os.IBinder (a marker here). */
public interface IBinder {
}
