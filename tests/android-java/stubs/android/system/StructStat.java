// SPDX-License-Identifier: LGPL-2.1-or-later
package android.system;

/** Stand-in for android.system.StructStat: the field the classes read. */
public final class StructStat {
    public final int st_mode;

    public StructStat(int mode) {
        st_mode = mode;
    }
}
