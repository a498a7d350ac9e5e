// SPDX-License-Identifier: LGPL-2.1-or-later
// Text crosses JNI as UTF-16 code units in both directions. JNI's modified
// UTF-8 would mangle U+0000 and characters outside the Basic Multilingual
// Plane.

#include "jni_p.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <limits>

namespace Tidewire {

jstring toJavaString(JNIEnv *env, const QString &text)
{
    constexpr qsizetype MaxJavaLength = std::numeric_limits<jsize>::max();
    if (text.size() > MaxJavaLength)
        qWarning("String is too large for a Java string and will be truncated");
    const jsize length = jsize(std::min(text.size(), MaxJavaLength));
    return env->NewString(reinterpret_cast<const jchar *>(text.utf16()), length);
}

QString fromJavaString(JNIEnv *env, jstring string)
{
    if (!string)
        return {};
    const jsize length = env->GetStringLength(string);
    QString text(length, Qt::Uninitialized);
    env->GetStringRegion(string, 0, length, reinterpret_cast<jchar *>(text.data()));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return {};
    }
    return text;
}

} // namespace Tidewire
