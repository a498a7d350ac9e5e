// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_CONNECTOR_P_H
#define TIDEWIRE_CONNECTOR_P_H

#include <Tidewire/connector.h>
#include <Tidewire/contentencryption.h>
#include "commandqueue_p.h"
#include "platformbridge_p.h"

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <chrono>

QT_BEGIN_NAMESPACE
class QTimer;
QT_END_NAMESPACE

namespace Tidewire {

// How long a command in flight waits for the distributor's answer before
// the connector completes it on its own and lets its queue move on.
//
// An unregistration is answered, where it is answered at all, by the
// distributor app on the device without a server round trip, and some
// distributors never answer it. AND_3 has the app forget its token once it
// has sent UNREGISTER, so ending the wait early costs nothing: a few
// seconds cover a busy device's broadcast queue.
constexpr std::chrono::milliseconds UnregisterAnswerLimit{5000};
// A distributor may need its push server before it can answer a
// registration: a minute is twice an HTTP request with common client
// time-outs (10 s to connect, 10 s to read, 10 s to write). The state then
// becomes Error; an endpoint that comes later still registers the connector.
// A renewal of a registration that has an endpoint keeps it and Registered.
constexpr std::chrono::milliseconds RegisterAnswerLimit{60000};

class ConnectorPrivate : public QObject
{
    Q_OBJECT

public:
    explicit ConnectorPrivate(Connector *owner);
    ~ConnectorPrivate() override;

    // Command queue
    void queueCommand(ClientCommand command);
    void runPendingCommands();
    // The failure goes with Error only: any other state clears it.
    void changeState(Connector::State newState,
                     Connector::RegistrationFailure failure = Connector::NoFailure);
    // Sends the Register in flight to the distributor.
    void sendRegistration();
    void applyDistributor(const QString &distributorName);
    // The application chose another distributor: the registration, if any,
    // is unregistered at the old one and made anew at the new one.
    void moveToDistributor(const QString &distributorName);
    // The same for every live connector, each on its own thread.
    static void moveAllToDistributor(const QString &distributorName);
    // The distributor of the registration is gone: forgotten as if it had
    // unregistered us, and NoDistributor until the application chooses.
    // False if a receiver of a signal destroyed the connector.
    bool loseDistributor(const char *why = "is no longer installed");
    // Whether the bound distributor is still there; asked before each
    // command goes out. Loses it when not.
    bool checkDistributor();
    void ensureContentKeys();

    // Client state file
    static bool isUsableServiceName(const QString &name);
    QString clientStatePath() const;
    void readClientState();
    void writeClientState();
    // Removes the state file; not one that a link in its path leads to.
    bool removeClientState() const;

    // Distributor events; each connector acts on its own token only.
    void onNewEndpoint(const QString &token, const QString &endpoint);
    void onRegistrationFailed(const QString &token, const QString &detail);
    void onUnregistered(const QString &token);
    // The distributor cannot deliver for a while (AND_3.1's
    // TEMP_UNAVAILABLE): the registration stands, pushes are paused until
    // the next endpoint or message.
    void onTemporarilyUnavailable(const QString &token);
    // Sets the pause and tells the application when it changes; false if a
    // receiver of the signal destroyed the connector.
    bool setTemporarilyUnavailable(bool unavailable);
    void completeCommand(ClientCommand answered);
    // The reason of a REGISTRATION_FAILED, as AND_3 names it.
    static Connector::RegistrationFailure failureFromReason(const QString &reason);
    // A failed token is never used again: the next registration makes a
    // new one, and a state file that held the token no longer does.
    void dropFailedToken();
    // Forgets token, endpoint and state file and goes to newState; false if
    // a receiver of a signal destroyed the connector.
    bool forgetRegistration(Connector::State newState = Connector::Unregistered);
    // The wait for the answer to the command in flight is over.
    void onCommandTimeout();

    // VAPID public key (RFC 8292, section 3.2) as the app gives it, in the
    // form the distributor expects: unpadded base64url without whitespace.
    static QString normalisedVapidKey(const QString &key);
    // Whether a normalised key is an uncompressed P-256 point.
    static bool isUsableVapidKey(const QString &key);

    // Incoming messages. The message may be a view of memory that lives only
    // until onMessage returns.
    void onMessage(const QString &token, const QByteArray &message, const QString &messageId);
    void deliverMessage(const QString &token, const QByteArray &message,
                        const QString &messageId);

    // The distributor, through the platform bridge (distributorbinding.cpp).
    static QString chooseDistributor();
    // False only when the distributor's package is known to be gone; true
    // also when the lookup fails, so that a registration is never dropped
    // on a guess.
    static bool isDistributorInstalled(const QString &distributorName);
    // Whether the package is one of the distributors listed as usable here:
    // only such a package is sent a token. False also when the list cannot
    // be had.
    static bool isUsableDistributor(const QString &distributorName);
    // UNREGISTER to a distributor this connector is no longer bound to.
    static void unregisterAt(const QString &distributorName, const QString &token);
    void bindDistributor(const QString &distributorName);
    void releaseDistributor();
    bool hasDistributor() const;
    void startRegistration();
    void startUnregistration();
    void acknowledgeMessage(const QString &token, const QString &messageId);

    // The platform keeps every event in its store first (fanout.cpp): from
    // its event loop the connector claims its token, so that new events for
    // it are handed over, and asks for what was kept.
    void claimToken();
    void updateClaim();
    void requestStoredEvents(const QString &forToken);
    // Told that events wait for the claimed token: takes them.
    void takeStoredEvents();
    // Whether this connector's thread runs now: not a GUI thread that Qt
    // has stopped while the application is in the background. Any thread.
    bool canRunNow() const;
    // When it first claims its token (right after it was made, from its
    // event loop): the platform watches the connector's thread, and points
    // out a GUI thread that Qt stops in the background.
    void adviseOnThread();

    Connector *const owner;          // emits the public signals
    QString serviceName;             // names the state file

    // What the state file keeps (clientstate.cpp).
    QString token;                   // identifies the registration to the distributor
    QString endpoint;                // push endpoint as last accepted
    QString description;             // client description passed on at registration
    QString vapidPublicKey;          // application server's VAPID key, passed on as text
    ContentEncryption contentKeys;   // P-256 key pair and auth secret
    QString tokenDistributor;        // the distributor that holds the registration of token

    // The registration as the application sees it, and its settings.
    Connector::State state = Connector::Unregistered;
    Connector::RegistrationFailure failure = Connector::NoFailure; // why state is Error
    bool vapidRequired = false;      // a registration must carry a VAPID key
    bool encryptionRequired = false; // deliver only messages that decrypt
    bool temporarilyUnavailable = false; // the distributor said it cannot deliver for now

    // The commands to the distributor and the one it is asked through.
    CommandQueue commands;
    bool registerRetried = false;    // the Register in flight is the retry after a failure
    PlatformBridge distributor;      // bound to the distributor, or not
    QString distributorName;         // package name of the bound distributor
    // Runs while a command is in flight; named "commandTimeout" so that
    // tests can find it and make it fire.
    QTimer *const commandTimer;

    // The token whose stored events this connector takes (fanout.cpp).
    struct Claim
    {
        QString token;               // written on this thread under liveConnectors()->mutex
        bool started = false;        // the first claim ran, from the event loop
        bool queued = false;         // a claim waits in the event loop
        bool deliveryQueued = false; // takeStoredEvents() waits; under liveConnectors()->mutex
    } claim;

    // Made in a wake process: delivers stored messages only, sends nothing
    // to the distributor and writes no state file.
    const bool deliveryOnly = false;
};

// Every live ConnectorPrivate, in order of creation. Connectors may be made
// and destroyed on any thread while a distributor callback walks the list,
// hence the mutex; nobody holds it while a connector's handler runs.
struct LiveConnectors
{
    QMutex mutex;
    QList<ConnectorPrivate *> list;
};
// Null once the list is destroyed at process exit.
LiveConnectors *liveConnectors();

} // namespace Tidewire

#endif // TIDEWIRE_CONNECTOR_P_H
