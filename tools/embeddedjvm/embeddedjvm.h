// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_EMBEDDEDJVM_H
#define TIDEWIRE_EMBEDDEDJVM_H

// A Java VM inside a desktop program, with the Tidewire library's load hook
// run on it, so that the library reaches the Java classes on the class path
// as it would inside an Android application.

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <jni.h>

#include <cstdarg>
#include <cstdio>

class EmbeddedJvm
{
public:
    // Receives what the JVM prints (its "vfprintf" hook); the default writes
    // to stderr, so that stdout stays the program's own.
    using OutputFunction = jint(JNICALL *)(FILE *stream, const char *format, va_list args);

    EmbeddedJvm() = default;
    EmbeddedJvm(const EmbeddedJvm &) = delete;
    EmbeddedJvm &operator=(const EmbeddedJvm &) = delete;
    ~EmbeddedJvm();

    enum class LoadHook { Run, Later };

    // Creates the process's JVM (there can be only one) on the calling
    // thread with the class path and the options, and runs the library's
    // JNI_OnLoad on it, unless told to leave that for later (as on Android,
    // where Java code runs before the native library is loaded). False with
    // a reason if either fails.
    bool create(const QStringList &classPath, const QStringList &options, QString *error,
                OutputFunction output = nullptr, LoadHook loadHook = LoadHook::Run);
    // Runs the library's JNI_OnLoad on the JVM.
    bool runLoadHook(QString *error);
    bool isCreated() const { return m_vm != nullptr; }

    // The creating thread's environment.
    JNIEnv *env() const { return m_env; }

    // Calls a static method that takes no arguments; a Java exception is
    // printed and cleared. className is slashed ("org/veltro/tidewire/X").
    void callStaticVoid(const char *className, const char *method);
    QString callStaticString(const char *className, const char *method);

    // The names of the live Java threads that are not daemons, other than
    // the calling one: DestroyJavaVM waits for each of them, and a native
    // thread that was attached and never detached is one of them.
    QStringList threadsKeepingItAlive() const;

    // Forgets the JVM without ending it, for a program that has to exit
    // while DestroyJavaVM would wait for ever.
    void abandon();

    // Ends the JVM on the creating thread. DestroyJavaVM waits for every
    // non-daemon Java thread and for every native thread still attached, so
    // call it once the program's own Java objects are released.
    void destroy();

private:
    JavaVM *m_vm = nullptr;
    JNIEnv *m_env = nullptr;
};

#endif // TIDEWIRE_EMBEDDEDJVM_H
