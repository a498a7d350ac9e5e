// SPDX-License-Identifier: LGPL-2.1-or-later
package standin;

import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * Marks a member of a stand-in that the real Android or Qt class does not
 * have: a hook through which the tests drive or watch the stand-in. The
 * check of the stand-ins against Android's and Qt's API skips these and
 * fails on every other member that the real classes lack.
 */
@Retention(RetentionPolicy.RUNTIME)
@Target({ElementType.TYPE, ElementType.FIELD, ElementType.METHOD, ElementType.CONSTRUCTOR})
public @interface StandInOnly {
}
