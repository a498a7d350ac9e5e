// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_PLATFORMBRIDGE_P_H
#define TIDEWIRE_PLATFORMBRIDGE_P_H

// The one way between the library and the platform: the Java classes of
// org.veltro.tidewire, reached through JNI (Qt's JNI classes on Android, the
// host JNI layer on a desktop, where the library runs in a JVM that a test or
// the demo creates). Declared here, implemented by the files of this folder;
// nothing above this folder sees a JNI type.

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <utility>

QT_BEGIN_NAMESPACE
class QByteArray;
class QThread;
QT_END_NAMESPACE

namespace Tidewire {

// What the platform reports, on any thread: the distributor's answers, the
// event store's notices, the distributor link's result and the return to the
// foreground. The layer above implements it, once for the process, and sets
// it with PlatformBridge::setEvents(); reports that come while none is set
// find no receiver, as they would find no connector.
class PlatformEvents
{
public:
    virtual void newEndpoint(const QString &token, const QString &endpoint) = 0;
    virtual void registrationFailed(const QString &token, const QString &reason) = 0;
    virtual void unregistered(const QString &token) = 0;
    virtual void temporarilyUnavailable(const QString &token) = 0;
    // The message may be a view of memory that lives only until the call
    // returns: what is kept is copied.
    virtual void message(const QString &token, const QByteArray &message,
                         const QString &messageId) = 0;
    // Whether a live connector has claimed the token and takes its stored
    // events.
    virtual bool claims(const QString &token) = 0;
    // Events for the token are in the store: true if a connector that can
    // run now will take them, false to have the application woken.
    virtual bool eventsStored(const QString &token) = 0;
    // In a wake process: every connector looks for its stored messages.
    virtual void wakeConnectors() = 0;
    virtual void linkFinished(int result, const QString &distributor) = 0;
    // The application is back in the foreground: connectors of the thread
    // whose loop Qt stopped take what was stored meanwhile.
    virtual void applicationResumed() = 0;

protected:
    ~PlatformEvents() = default;
};

class PlatformBridge
{
public:
    PlatformBridge();
    ~PlatformBridge();
    PlatformBridge(const PlatformBridge &) = delete;
    PlatformBridge &operator=(const PlatformBridge &) = delete;

    static void setEvents(PlatformEvents *events);
    static PlatformEvents *events();

    // --- Distributors ------------------------------------------------------
    // The distributor to use: the saved choice, or the only one installed.
    static QString chooseDistributor();
    // False only when the package is known to be gone; true also when the
    // lookup fails, so that a registration is never dropped on a guess.
    static bool isDistributorInstalled(const QString &distributorName);
    // UNREGISTER to a distributor that no bridge is bound to.
    static void unregisterAt(const QString &distributorName, const QString &token);
    // {package name, label} of each usable distributor.
    static QList<std::pair<QString, QString>> listDistributors();
    static QString savedDistributor();
    static void saveDistributor(const QString &distributor); // empty: forget
    static void startLink();

    // The library has forgotten the token (unregistered, moved, or its
    // distributor gone): its events are ignored from now on.
    static void forgetToken(const QString &token);

    // --- The distributor this bridge is bound to ---------------------------
    void bind(const QString &distributorName);
    void release();
    bool isBound() const;
    // A Java exception on the way is printed and cleared: the caller carries
    // on as after a call that went out.
    void sendRegister(const QString &token, const QString &description,
                      const QString &vapidPublicKey) const;
    void sendUnregister(const QString &token) const;
    void sendAcknowledge(const QString &token, const QString &messageId) const;

    // --- The event store ---------------------------------------------------
    // The stored events of the token come back through PlatformEvents on
    // this thread before the call returns. A wake process asks for messages
    // only.
    static void requestStoredEvents(const QString &token, bool wakeProcess);

    // --- Processes and event loops -----------------------------------------
    // Whether this is an application's wake process; set once, by
    // WakeProcess.
    static bool isWakeProcess();
    static void setWakeProcess();
    // Whether the thread is the one whose loop Qt stops while the
    // application is in the background.
    static bool isStoppableGuiThread(const QThread *thread);
    // Whether the thread's event loop runs now. Any thread.
    static bool eventLoopRuns(const QThread *thread);
    // A connector starts to take events on the thread: the application's
    // state is watched for it, and a thread whose loop stops in the
    // background is pointed out.
    static void watchThread(const QThread *thread);

private:
    struct Binding;
    std::unique_ptr<Binding> binding;
};

} // namespace Tidewire

#endif // TIDEWIRE_PLATFORMBRIDGE_P_H
