// SPDX-License-Identifier: LGPL-2.1-or-later
// Compiled into every target that links Tidewire::Qml. An application
// refers to no symbol of libtidewire-qml in C++: only its QML imports the
// module. Linkers that drop libraries nothing refers to (--as-needed, the
// default on some distributions) would leave it out, and "import Tidewire"
// would fail at run time. This reference to the module's type registration,
// which runs when the library loads, keeps it in.
void qml_register_types_Tidewire();

#if defined(__GNUC__)
[[gnu::used]]
#endif
static void (*const tidewireQmlTypeRegistration)() = &qml_register_types_Tidewire;
