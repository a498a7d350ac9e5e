// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_JNI_P_H
#define TIDEWIRE_JNI_P_H

// The JNI classes that the distributor proxy is written against: Qt's on
// Android, a small host layer with the same interface on a desktop, where
// the library runs inside a JVM that a test or the demo creates.

#include <QtCore/QString>
#include <QtCore/qglobal.h>

#include <jni.h>

#ifdef Q_OS_ANDROID
#include <QtCore/QJniEnvironment>
#include <QtCore/QJniObject>
#else
#include "hostjni_p.h"
#endif

namespace Tidewire {

#ifdef Q_OS_ANDROID
using JniObject = QJniObject;
using JniEnvironment = QJniEnvironment;
#else
using JniObject = HostJni::Object;
using JniEnvironment = HostJni::Environment;
#endif

// The application's android.content.Context; null on a desktop.
JniObject applicationContext();

// A new local reference to a Java string with the UTF-16 code units of
// text; at most 2^31 - 1 of them. Null only if the VM is out of memory.
jstring toJavaString(JNIEnv *env, const QString &text);

// The UTF-16 text of a Java string; a null string gives a null QString.
QString fromJavaString(JNIEnv *env, jstring string);

} // namespace Tidewire

#endif // TIDEWIRE_JNI_P_H
