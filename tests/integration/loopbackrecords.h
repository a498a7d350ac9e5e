// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_LOOPBACKRECORDS_H
#define TIDEWIRE_TESTS_LOOPBACKRECORDS_H

// What the loopback push service of this process's JVM recorded, read
// through JNI: {token, message id} rows of its deliveries() or
// acknowledgements().

#include <QtCore/QList>
#include <QtCore/QStringList>

#include "../common/testjvm.h"

#include <jni.h>

namespace LoopbackRecords {

// method: "deliveries" or "acknowledgements".
inline QList<QStringList> read(JNIEnv *env, const char *method)
{
    QList<QStringList> records;
    // A failed push leaves no frame to pop, so this early return must not reach PopLocalFrame.
    if (env->PushLocalFrame(64) != JNI_OK)
        return records;
    const jclass service = env->FindClass("org/veltro/tidewire/LoopbackPushService");
    // A failed lookup leaves an exception pending, under which further lookups and calls are not
    // allowed; the null checks skip them and lead to the ExceptionCheck below.
    const jmethodID id
        = service ? env->GetStaticMethodID(service, method, "()[[Ljava/lang/String;") : nullptr;
    const auto rows
        = id ? static_cast<jobjectArray>(env->CallStaticObjectMethod(service, id)) : nullptr;
    // Cleared here so that the caller's next JNI call does not run with it pending; the caller
    // gets an empty list, the same as for no records.
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    } else if (rows) {
        for (jsize i = 0; i < env->GetArrayLength(rows); ++i) {
            const auto row = static_cast<jobjectArray>(env->GetObjectArrayElement(rows, i));
            QStringList fields;
            for (jsize j = 0; j < env->GetArrayLength(row); ++j) {
                const auto field = static_cast<jstring>(env->GetObjectArrayElement(row, j));
                fields.append(TestJvm::text(env, field));
                // Freed in each pass: at most service, rows, one row and one field are held here,
                // however many records there are.
                env->DeleteLocalRef(field);
            }
            records.append(fields);
            env->DeleteLocalRef(row);
        }
    }
    env->PopLocalFrame(nullptr);
    return records;
}

} // namespace LoopbackRecords

#endif
