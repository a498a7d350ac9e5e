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

// Creates the JVM with the class path and runs the library's load hook.
inline bool start(EmbeddedJvm &jvm, const QStringList &classPath, QString *error)
{
    static QTemporaryDir crashReports; // hs_err files stay out of the build tree
    return jvm.create(classPath,
                      {QStringLiteral("-Xrs"), QStringLiteral("-XX:+UseSerialGC"),
                       QStringLiteral("-Xcheck:jni"), QStringLiteral("-Xmx64m"),
                       QStringLiteral("-XX:ErrorFile=")
                           + QDir(crashReports.path()).filePath(QStringLiteral("hs_err_%p.log"))},
                      error, captureOutput);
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
