// SPDX-License-Identifier: LGPL-2.1-or-later
// Nothing: the configuration is what is checked.
