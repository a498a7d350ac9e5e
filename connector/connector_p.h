// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_CONNECTOR_P_H
#define TIDEWIRE_CONNECTOR_P_H

#include "connector.h"
#include "contentencryption.h"
#include "jni_p.h"

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>

namespace Tidewire {

enum ClientCommand : int {
    NoCommand = 0, // nothing in flight; in the queue, a separator
    Register = 1,
    Unregister = 2,
};

class ConnectorPrivate : public QObject
{
    Q_OBJECT

public:
    explicit ConnectorPrivate(Connector *owner);
    ~ConnectorPrivate() override;

    // Command queue
    void queueCommand(ClientCommand command);
    void runPendingCommands();
    void changeState(Connector::State newState);
    void applyDistributor(const QString &distributorName);
    void ensureContentKeys();

    // Client state file
    static bool isUsableServiceName(const QString &name);
    QString clientStatePath() const;
    void readClientState();
    void writeClientState();

    // Distributor events; each connector acts on its own token only.
    void onNewEndpoint(const QString &token, const QString &endpoint);
    void onRegistrationFailed(const QString &token, const QString &detail);
    void onUnregistered(const QString &token);
    void completeCommand(ClientCommand answered);

    // Incoming messages. The message may be a view of memory that lives only
    // until onMessage returns.
    void onMessage(const QString &token, const QByteArray &message, const QString &messageId);
    void deliverMessage(const QString &token, const QByteArray &message,
                        const QString &messageId);

    // The distributor; the only way to the Java side.
    static QString chooseDistributor();
    void bindDistributor(const QString &distributorName);
    bool hasDistributor() const;
    void startRegistration();
    void startUnregistration();
    void acknowledgeMessage(const QString &token, const QString &messageId);

    // Events that the Java side kept while no connector took them
    // (android/): from its event loop the connector claims its token, so
    // that new events for it are handed over, and asks for what was kept.
    void claimToken();
    void updateClaim();
    void requestStoredEvents(const QString &forToken);

    Connector *const owner;          // emits the public signals
    QString serviceName;             // names the state file
    QString token;                   // identifies the registration to the distributor
    QString endpoint;                // push endpoint as last accepted
    QString description;             // client description passed on at registration
    QString vapidPublicKey;          // application server's VAPID key, passed on as text
    bool vapidRequired = false;      // a registration must carry a VAPID key
    bool encryptionRequired = false; // deliver only messages that decrypt
    Connector::State state = Connector::Unregistered;
    ClientCommand activeCommand = NoCommand; // sent and not yet answered
    QList<ClientCommand> pendingCommands;    // waiting their turn, oldest first
    ContentEncryption contentKeys;   // P-256 key pair and auth secret
    JniObject distributor;           // bound Java Distributor, or invalid
    QString claimedToken;            // written on this thread under liveConnectors()->mutex
    bool claimStarted = false;       // the first claim ran, from the event loop
    bool claimQueued = false;        // a claim waits in the event loop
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
