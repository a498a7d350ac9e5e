// SPDX-License-Identifier: LGPL-2.1-or-later
// Must not compile: the Android branch check's proof that it compiles
// against Qt's real Android classes, which have no such method.
#include <QtCore/QJniObject>

void callUnknown(const QJniObject &object)
{
    object.callMethodQtDoesNotHave();
}
