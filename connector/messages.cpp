// SPDX-License-Identifier: LGPL-2.1-or-later
// Push messages: the connector with the matching token emits each one,
// decrypted where possible, then acknowledges it.

#include "clientlog_p.h"
#include "connector_p.h"
#include "contentencryption_p.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>

namespace Tidewire {

void ConnectorPrivate::onMessage(const QString &eventToken, const QByteArray &message,
                                 const QString &messageId)
{
    if (eventToken != token)
        return;
    const QPointer<ConnectorPrivate> alive(this);
    deliverMessage(eventToken, message, messageId);
    // A receiver that destroyed the connector took its distributor handle
    // with it: the message stays unacknowledged, and the distributor may
    // deliver it again. A message dropped because it did not decrypt is
    // acknowledged all the same: delivering it again changes nothing.
    if (alive && !messageId.isEmpty())
        acknowledgeMessage(eventToken, messageId);
    // A message is the distributor delivering again; told after the
    // message, which is then safe whatever a receiver of the signal does.
    if (alive)
        setTemporarilyUnavailable(false);
}

void ConnectorPrivate::deliverMessage(const QString &eventToken, const QByteArray &message,
                                      const QString &messageId)
{
    // Message contents stay out of the log, encrypted or not: sizes only.
    qCDebug(ClientLog) << "deliverMessage" << shortToken(eventToken) << message.size() << "bytes"
                       << messageId << contentKeys.hasKeys();
    if (eventToken != token) {
        qCWarning(ClientLog, "Got message for a different token??");
        return;
    }
    if (contentKeys.hasKeys()) {
        if (const std::optional<QByteArray> content =
                ContentEncryptionPrivate::decrypt(contentKeys, message)) {
            qCDebug(ClientLog) << "decrypted" << shortToken(eventToken) << content->size()
                               << "bytes";
            const QPointer<Connector> alive(owner);
            Q_EMIT owner->messageReceived(*content); // empty content included
            if (alive)
                Q_EMIT owner->pushMessageReceived(*content, true);
            return;
        }
    }
    if (encryptionRequired) {
        // Whoever learnt the endpoint can post to it; only a message that
        // decrypts with our keys is known to come from the application
        // server (RFC 8291, section 1).
        qCWarning(ClientLog, "Dropping a message that does not decrypt with this client's keys.");
        return;
    }
    // The message may be a view of the caller's buffer: receivers get bytes
    // of their own that they may keep.
    const QByteArray copy(message.constData(), message.size());
    const QPointer<Connector> alive(owner);
    Q_EMIT owner->messageReceived(copy);
    if (alive)
        Q_EMIT owner->pushMessageReceived(copy, false);
}

} // namespace Tidewire
