// SPDX-License-Identifier: LGPL-2.1-or-later
package android.os;

/** Compile-only stand-in for android.os.Parcelable (a marker here: nothing is parcelled). */
public interface Parcelable {
}
