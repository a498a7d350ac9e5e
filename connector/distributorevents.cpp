// SPDX-License-Identifier: LGPL-2.1-or-later
// The distributor's answers: a new endpoint, a failed registration and an
// unregistration, each for a token.

#include "clientlog_p.h"
#include "connector_p.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QPointer>

namespace Tidewire {

// The answer to the command in flight, if it is that command: the next
// queued command may go.
void ConnectorPrivate::completeCommand(ClientCommand answered)
{
    if (activeCommand == answered)
        activeCommand = NoCommand;
    runPendingCommands();
}

void ConnectorPrivate::onNewEndpoint(const QString &eventToken, const QString &newEndpoint)
{
    qCDebug(ClientLog) << "onNewEndpoint" << eventToken << newEndpoint;
    if (eventToken != token) {
        qCWarning(ClientLog, "Got new endpoint for a different token??");
        return;
    }
    // Some distributors hand out the address of their registration API;
    // application servers post to the message API beside it.
    QString rewritten = newEndpoint;
    rewritten.replace(QStringLiteral("/UP?"), QStringLiteral("/message?"));

    const QPointer<ConnectorPrivate> alive(this);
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

void ConnectorPrivate::onRegistrationFailed(const QString &eventToken, const QString &detail)
{
    qCDebug(ClientLog) << "onRegistrationFailed" << eventToken << detail;
    if (eventToken != token)
        return;
    const QPointer<ConnectorPrivate> alive(this);
    changeState(Connector::Error);
    if (alive)
        completeCommand(Register);
}

void ConnectorPrivate::onUnregistered(const QString &eventToken)
{
    qCDebug(ClientLog) << "onUnregistered" << eventToken;
    // Another client's unregistration says nothing about this connector's
    // own request, which waits for its own answer.
    if (!eventToken.isEmpty() && eventToken != token)
        return;
    const QPointer<ConnectorPrivate> alive(this);
    if (eventToken.isEmpty() || activeCommand == Unregister) {
        // Forget the registration. Description, VAPID settings and keys
        // stay and go into the file again with the next write.
        token.clear();
        endpoint.clear();
        Q_EMIT owner->endpointChanged(endpoint);
        if (!alive)
            return;
        const QString path = clientStatePath();
        const bool removed = QFile::remove(path);
        qCDebug(ClientLog) << "Removing" << path << removed;
        changeState(Connector::Unregistered);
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

} // namespace Tidewire
