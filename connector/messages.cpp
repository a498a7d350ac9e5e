// SPDX-License-Identifier: LGPL-2.1-or-later
// Push messages: the connector with the matching token emits each one,
// decrypted where possible, then acknowledges it.

#include "clientlog_p.h"
#include "connector_p.h"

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
    // deliver it again.
    if (alive && !messageId.isEmpty())
        acknowledgeMessage(eventToken, messageId);
}

void ConnectorPrivate::deliverMessage(const QString &eventToken, const QByteArray &message,
                                      const QString &messageId)
{
    // Message contents stay out of the log, encrypted or not: sizes only.
    qCDebug(ClientLog) << "deliverMessage" << eventToken << message.size() << "bytes"
                       << messageId << contentKeys.hasKeys();
    if (eventToken != token) {
        qCWarning(ClientLog, "Got message for a different token??");
        return;
    }
    if (contentKeys.hasKeys()) {
        const QByteArray decrypted = contentKeys.decrypt(message);
        qCDebug(ClientLog) << "decrypted" << eventToken << decrypted.size() << "bytes";
        if (!decrypted.isEmpty()) {
            Q_EMIT owner->messageReceived(decrypted);
            return;
        }
    }
    // The message may be a view of the caller's buffer: receivers get bytes
    // of their own that they may keep.
    Q_EMIT owner->messageReceived(QByteArray(message.constData(), message.size()));
}

} // namespace Tidewire
