// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_JVMFIXTURE_H
#define TIDEWIRE_TESTS_JVMFIXTURE_H

// A real JVM inside the test process, with the library's load hook run on
// it and the Java double of the platform (TestPlatform) on its class path,
// put in place of the default platform.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <jni.h>

namespace JvmFixture {

// Creates the JVM once per process and runs JNI_OnLoad on it. Returns false
// with a message if that fails.
bool start(QString *error);
// Ends the JVM; false, naming them, if threads would keep it running.
bool finish(QString *error);
JNIEnv *env();
// Lines the JVM printed that -Xcheck:jni uses for its warnings.
QStringList jniWarnings();

// The platform double
void resetDistributor();
void setSelectedDistributor(const QString &name); // null QString: none
void setStaticFlag(const char *field, bool value);
void setThrowingMethods(const QString &methods);
// {method, arguments...} for every call since the last take.
QList<QStringList> takeCalls();
// The same, without selectDistributor.
QList<QStringList> takeCommandCalls();
// {distributor, method, arguments...} for every register, unregister and
// acknowledge since the last take.
QList<QStringList> takeRoutedCalls();
// Distributors that installState reports as gone, separated by
// spaces.
void setMissingDistributors(const QString &names);
// What listDistributors returns: {package, label, package, label...}.
void setUsableDistributors(const QStringList &pairs);
// The distributor link answers from a Java thread (Library.linkFinished).
void finishLink(int result, const QString &distributor);

// Whether a live connector has claimed the token (Library.claims).
bool claims(const QString &token);
// The library's requests for stored events since the last take, each
// {token, name of the Java thread}.
QList<QStringList> takeStoredEventRequests();
// The tokens the library has forgotten since the last take, each {token}.
QList<QStringList> takeForgottenTokens();

// {strings...} rows that a static String[][] method of a class returns.
QList<QStringList> takeRows(const char *className, const char *method);

// The distributor's answers, fired on this thread.
void newEndpoint(const QString &token, const QString &endpoint);
void registrationFailed(const QString &token, const QString &reason);
void unregistered(const QString &token);
void temporarilyUnavailable(const QString &token);
void message(const QString &token, const QByteArray &body, const QString &messageId,
             bool nullBody = false);

// Events fired in order from one new Java thread, which is joined.
struct Event
{
    QString kind; // "newEndpoint", "registrationFailed", "unregistered", "message"
    QString token;
    QString text; // endpoint, reason or message id
    QByteArray bytes;
};
void fireOnJavaThread(const QList<Event> &events);

} // namespace JvmFixture

#endif
