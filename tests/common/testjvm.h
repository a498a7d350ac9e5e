// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_TESTJVM_H
#define TIDEWIRE_TESTS_TESTJVM_H

// The process's JVM for a test: options that make JNI misuse visible, and
// the JVM's output kept so that a test can fail on -Xcheck:jni warnings.

#include "embeddedjvm.h"

#include <QtCore/QDir>
#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <cstdarg>
#include <cstdio>

namespace TestJvm {

inline QMutex &outputMutex()
{
    static QMutex mutex;
    return mutex;
}

inline QStringList &output()
{
    static QStringList lines;
    return lines;
}

inline jint JNICALL captureOutput(FILE *stream, const char *format, va_list args)
{
    char line[4096];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    {
        QMutexLocker lock(&outputMutex());
        output().append(QString::fromLocal8Bit(line));
    }
    return std::vfprintf(stream, format, args);
}

// Creates the JVM with the class path and runs the library's load hook,
// unless told to leave it for later (EmbeddedJvm::runLoadHook).
inline bool start(EmbeddedJvm &jvm, const QStringList &classPath, QString *error,
                  EmbeddedJvm::LoadHook loadHook = EmbeddedJvm::LoadHook::Run)
{
    static QTemporaryDir crashReports; // hs_err files stay out of the build tree
    return jvm.create(classPath,
                      {QStringLiteral("-Xrs"), QStringLiteral("-XX:+UseSerialGC"),
                       QStringLiteral("-Xcheck:jni"), QStringLiteral("-Xmx64m"),
                       QStringLiteral("-XX:ErrorFile=")
                           + QDir(crashReports.path()).filePath(QStringLiteral("hs_err_%p.log"))},
                      error, captureOutput, loadHook);
}

// Ends the JVM, unless a thread would keep DestroyJavaVM waiting: then the
// JVM is left as it is and the error names the threads, so that a thread
// left attached fails the test at once and says why, where it would
// otherwise hang the program until the test's timeout.
inline bool destroy(EmbeddedJvm &jvm, QString *error)
{
    QStringList threads = jvm.threadsKeepingItAlive();
    // Threads that are ending (a QThread's attachment is released as it
    // finishes) get a moment.
    for (int i = 0; i < 100 && !threads.isEmpty(); ++i) {
        QThread::msleep(50);
        threads = jvm.threadsKeepingItAlive();
    }
    if (!threads.isEmpty()) {
        *error = QStringLiteral("Threads would keep the JVM from ending: %1. A native thread "
                                "attached to the JVM must detach before it ends.")
                     .arg(threads.join(QLatin1String(", ")));
        jvm.abandon();
        return false;
    }
    jvm.destroy();
    return true;
}

// The UTF-16 text of a Java string; a null string gives a null QString.
inline QString text(JNIEnv *env, jstring string)
{
    if (!string)
        return {};
    const jsize length = env->GetStringLength(string);
    QString result(length, Qt::Uninitialized);
    env->GetStringRegion(string, 0, length, reinterpret_cast<jchar *>(result.data()));
    return result;
}

// What -Xcheck:jni reported so far.
inline QStringList jniWarnings()
{
    QMutexLocker lock(&outputMutex());
    QStringList warnings;
    for (const QString &line : std::as_const(output())) {
        if (line.contains(QLatin1String("WARNING")))
            warnings.append(line.trimmed());
    }
    return warnings;
}

} // namespace TestJvm

#endif
