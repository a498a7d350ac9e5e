// SPDX-License-Identifier: LGPL-2.1-or-later
// The distributor's answers: a new endpoint, a failed registration and an
// unregistration, each for a token.

#include "clientlog_p.h"
#include "connector_p.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

namespace Tidewire {

// The answer to the command in flight, if it is that command: the next
// queued command may go.
void ConnectorPrivate::completeCommand(ClientCommand answered)
{
    if (commands.complete(answered))
        commandTimer->stop();
    runPendingCommands();
}

// Distributors stay silent in everyday cases: some never answer an
// UNREGISTER, some ignore one for a token they do not know, and a REGISTER
// to a distributor that was stopped, or whose answer cannot be read in this
// process, is never answered. Without a limit every later command would
// wait behind the silent one for the rest of the connector's life.
void ConnectorPrivate::onCommandTimeout()
{
    const QPointer<ConnectorPrivate> alive(this);
    switch (commands.active()) {
    case Unregister:
        // Taken as the answer: AND_3 has the app forget its token once it
        // has asked to unregister. An answer that still comes carries a
        // token this connector no longer has and changes nothing.
        qCDebug(ClientLog, "No answer to the unregistration: forgetting the registration");
        if (!forgetRegistration())
            return;
        completeCommand(Unregister);
        break;
    case Register:
        if (!endpoint.isEmpty()) {
            // A renewal: the registration that gave the endpoint stands, as
            // after a failure answered to it. Distributors need not answer a
            // REGISTER for a token they know while its endpoint is unchanged.
            qCDebug(ClientLog, "No answer to the renewal of a registration that has an endpoint: "
                               "keeping it");
            if (state == Connector::Registering) {
                changeState(Connector::Registered);
                if (!alive)
                    return;
            }
            completeCommand(Register);
            break;
        }
        // Token and endpoint stay, so that a late endpoint for the token
        // still registers the connector.
        qCWarning(ClientLog, "The distributor did not answer the registration.");
        changeState(Connector::Error, Connector::NoAnswer);
        if (alive)
            completeCommand(Register);
        break;
    case NoCommand:
        break;
    }
}

bool ConnectorPrivate::forgetRegistration(Connector::State newState)
{
    // Description, VAPID settings and keys stay and go into the file again
    // with the next write.
    const QPointer<ConnectorPrivate> alive(this);
    // Events for the forgotten token are no longer this connector's to
    // take, nor anyone's: the platform ignores them from now on, whether or
    // not the distributor ever answers the UNREGISTER.
    if (!token.isEmpty())
        PlatformBridge::forgetToken(token);
    token.clear();
    tokenDistributor.clear();
    updateClaim();
    endpoint.clear();
    Q_EMIT owner->endpointChanged(endpoint);
    if (!alive)
        return false;
    const bool removed = removeClientState();
    qCDebug(ClientLog) << "Removing" << clientStatePath() << removed;
    changeState(newState);
    return alive;
}

void ConnectorPrivate::onNewEndpoint(const QString &eventToken, const QString &newEndpoint)
{
    qCDebug(ClientLog) << "onNewEndpoint" << shortToken(eventToken) << shortEndpoint(newEndpoint);
    if (eventToken != token) {
        // Every connector sees every endpoint: with more than one, this is
        // the normal case.
        qCDebug(ClientLog, "Got new endpoint for a different token??");
        return;
    }
    // Some distributors hand out the address of their registration API;
    // application servers post to the message API beside it.
    QString rewritten = newEndpoint;
    rewritten.replace(QStringLiteral("/UP?"), QStringLiteral("/message?"));

    const QPointer<ConnectorPrivate> alive(this);
    if (!setTemporarilyUnavailable(false))
        return;
    if (rewritten != endpoint) {
        endpoint = rewritten;
        Q_EMIT owner->endpointChanged(endpoint);
        if (!alive)
            return;
    }
    writeClientState();
    changeState(Connector::Registered);
    if (alive)
        completeCommand(Register);
}

Connector::RegistrationFailure ConnectorPrivate::failureFromReason(const QString &reason)
{
    if (reason == QLatin1String("NETWORK"))
        return Connector::NetworkError;
    if (reason == QLatin1String("ACTION_REQUIRED"))
        return Connector::ActionRequired;
    if (reason == QLatin1String("VAPID_REQUIRED"))
        return Connector::VapidRequired;
    // AND_3: INTERNAL_ERROR when the distributor gives no reason; a reason
    // added after it is a failure all the same.
    return Connector::InternalError;
}

void ConnectorPrivate::dropFailedToken()
{
    token.clear();
    tokenDistributor.clear();
    updateClaim();
    const QString path = clientStatePath();
    if (!QFileInfo::exists(path))
        return;
    // Keys stay, with no token beside them; a file that held nothing else
    // would only be read as one without a usable registration.
    if (contentKeys.hasKeys())
        writeClientState();
    else
        removeClientState();
}

void ConnectorPrivate::onRegistrationFailed(const QString &eventToken, const QString &detail)
{
    qCDebug(ClientLog) << "onRegistrationFailed" << shortToken(eventToken) << detail;
    if (eventToken != token)
        return;
    const QPointer<ConnectorPrivate> alive(this);
    if (!endpoint.isEmpty()) {
        // AND_3: the registration that gave the endpoint stands. Typically
        // the answer to a renewal while the distributor's server is out of
        // reach.
        qCDebug(ClientLog, "Ignoring a registration failure for a token that has an endpoint");
        if (commands.active() == Register && state == Connector::Registering) {
            changeState(Connector::Registered);
            if (!alive)
                return;
        }
        completeCommand(Register);
        return;
    }
    const Connector::RegistrationFailure reason = failureFromReason(detail);
    dropFailedToken();
    if (reason == Connector::InternalError && commands.active() == Register && !registerRetried
        && !commands.hasPending()) {
        // AND_3 asks to retry after an internal error, with a new token;
        // once, so that a distributor that always fails is not asked for
        // ever.
        qCDebug(ClientLog, "Registering again with a new token");
        registerRetried = true;
        sendRegistration();
        return;
    }
    changeState(Connector::Error, reason);
    if (alive)
        completeCommand(Register);
}

void ConnectorPrivate::onUnregistered(const QString &eventToken)
{
    qCDebug(ClientLog) << "onUnregistered" << shortToken(eventToken);
    // Another client's unregistration says nothing about this connector's
    // own request, which waits for its own answer (or its time limit).
    if (!eventToken.isEmpty() && eventToken != token)
        return;
    const QPointer<ConnectorPrivate> alive(this);
    if (eventToken.isEmpty() || commands.active() == Unregister) {
        if (!forgetRegistration())
            return;
    } else {
        // The distributor dropped us; keep the token to register again.
        endpoint.clear();
        Q_EMIT owner->endpointChanged(endpoint);
        if (!alive)
            return;
        changeState(Connector::Unregistered);
        if (!alive)
            return;
        writeClientState();
    }
    if (alive)
        completeCommand(Unregister);
}

void ConnectorPrivate::onTemporarilyUnavailable(const QString &eventToken)
{
    qCDebug(ClientLog) << "onTemporarilyUnavailable" << shortToken(eventToken);
    if (eventToken.isEmpty() || eventToken != token)
        return;
    // Nothing to wait for: the distributor keeps the registration and says
    // nothing more when it is back, so the next endpoint or message ends
    // the pause. No command completes here.
    qCInfo(ClientLog, "The distributor is temporarily unavailable: pushes are paused.");
    setTemporarilyUnavailable(true);
}

} // namespace Tidewire
