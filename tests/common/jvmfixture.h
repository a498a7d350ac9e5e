// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_JVMFIXTURE_H
#define TIDEWIRE_TESTS_JVMFIXTURE_H

// A real JVM inside the test process, with the library's load hook run on
// it and Java doubles of Distributor and MessageReceiver on its class path.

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

// Distributor double
void resetDistributor();
void setSelectedDistributor(const QString &name); // null QString: none
void setStaticFlag(const char *field, bool value);
void setThrowingMethods(const QString &methods);
// {method, arguments...} for every call since the last take.
QList<QStringList> takeCalls();
// The same, without selectDistributor and <init>.
QList<QStringList> takeCommandCalls();
// {distributor, method, arguments...} for every register, unregister and
// acknowledge since the last take.
QList<QStringList> takeRoutedCalls();
// Distributors that Distributor.installState reports as gone, separated by
// spaces.
void setMissingDistributors(const QString &names);
// What Distributor.listDistributors returns: {package, label, package, label...}.
void setUsableDistributors(const QStringList &pairs);
// The distributor link answers from a Java thread (MessageReceiver.linkFinished).
void finishLink(int result, const QString &distributor);

// Whether a live connector has claimed the token (MessageReceiver.claims).
bool claims(const QString &token);
// The library's requests for stored events since the last take, each
// {token, name of the Java thread}.
QList<QStringList> takeStoredEventRequests();

// {strings...} rows that a static String[][] method of a class returns.
QList<QStringList> takeRows(const char *className, const char *method);

// MessageReceiver callbacks, fired on this thread.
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
