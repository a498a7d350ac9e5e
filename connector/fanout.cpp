// SPDX-License-Identifier: LGPL-2.1-or-later
// The platform's reports, handed to every live connector; each connector
// decides by the token whether a report is its own. And the claimed token:
// the platform keeps every report in its event store first, and hands a
// token's reports over once a connector that claimed it can run.

#include "clientlog_p.h"
#include "connector_p.h"
#include "distributorchooser_p.h"

#include <QtCore/QMutex>
#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <algorithm>
#include <optional>

namespace Tidewire {

namespace {

// Hands a report to every connector that is live when the walk starts, on
// the connector's own thread. Connectors of the calling thread are called
// directly, in list order, each only if it is still live when its turn
// comes (a handler may create or destroy connectors), and may be given views
// of the caller's data. Connectors of other threads (Android delivers
// broadcasts on its main thread, Qt runs the application elsewhere) get a
// queued call, in order; makeQueued() makes it, once, from owning copies.
template <typename Direct, typename MakeQueued>
void fanOut(Direct &&direct, MakeQueued &&makeQueued)
{
    QList<QPointer<ConnectorPrivate>> here;
    {
        LiveConnectors *live = liveConnectors();
        if (!live)
            return;
        const QMutexLocker lock(&live->mutex);
        const QThread *current = QThread::currentThread();
        std::optional<decltype(makeQueued())> queued;
        for (ConnectorPrivate *connector : std::as_const(live->list)) {
            if (connector->thread() == current) {
                here.append(connector);
                continue;
            }
            if (!queued)
                queued.emplace(makeQueued());
            // Posted under the lock, so the connector cannot be destroyed
            // in between; its destruction drops the event.
            QMetaObject::invokeMethod(
                connector,
                [connector, call = *queued] {
                    const QPointer<ConnectorPrivate> alive(connector);
                    call(connector);
                    if (alive)
                        connector->updateClaim();
                },
                Qt::QueuedConnection);
        }
    }
    for (const QPointer<ConnectorPrivate> &connector : std::as_const(here)) {
        if (connector)
            direct(connector.data());
        // A handler may have changed the token.
        if (connector)
            connector->updateClaim();
    }
}

// A report of a token and a text, for every connector.
template <void (ConnectorPrivate::*handler)(const QString &, const QString &)>
void fanOutTokenAndText(const QString &token, const QString &text)
{
    fanOut([&](ConnectorPrivate *connector) { (connector->*handler)(token, text); },
           [&] {
               return [token, text](ConnectorPrivate *connector) {
                   (connector->*handler)(token, text);
               };
           });
}

void setClaim(ConnectorPrivate *connector, const QString &claimed)
{
    LiveConnectors *live = liveConnectors();
    if (!live) {
        connector->claim.token = claimed;
        return;
    }
    const QMutexLocker lock(&live->mutex);
    connector->claim.token = claimed;
}

// Has the connector take its token's stored events from its event loop,
// once however often it is asked before it gets there. Under the list's
// mutex.
void queueDelivery(ConnectorPrivate *connector)
{
    if (connector->claim.deliveryQueued)
        return;
    connector->claim.deliveryQueued = true;
    QMetaObject::invokeMethod(connector, &ConnectorPrivate::takeStoredEvents,
                              Qt::QueuedConnection);
}

// The connectors' side of the platform bridge: one for the process.
class ConnectorEvents final : public PlatformEvents
{
public:
    void newEndpoint(const QString &token, const QString &endpoint) override
    {
        fanOutTokenAndText<&ConnectorPrivate::onNewEndpoint>(token, endpoint);
    }

    void registrationFailed(const QString &token, const QString &reason) override
    {
        fanOutTokenAndText<&ConnectorPrivate::onRegistrationFailed>(token, reason);
    }

    void unregistered(const QString &token) override
    {
        fanOut([&](ConnectorPrivate *connector) { connector->onUnregistered(token); },
               [&] {
                   return [token](ConnectorPrivate *connector) {
                       connector->onUnregistered(token);
                   };
               });
    }

    void temporarilyUnavailable(const QString &token) override
    {
        fanOut([&](ConnectorPrivate *connector) { connector->onTemporarilyUnavailable(token); },
               [&] {
                   return [token](ConnectorPrivate *connector) {
                       connector->onTemporarilyUnavailable(token);
                   };
               });
    }

    void message(const QString &token, const QByteArray &view, const QString &messageId) override
    {
        fanOut([&](ConnectorPrivate *connector) { connector->onMessage(token, view, messageId); },
               [&] {
                   return [token, body = QByteArray(view.constData(), view.size()),
                           messageId](ConnectorPrivate *connector) {
                       connector->onMessage(token, body, messageId);
                   };
               });
    }

    bool claims(const QString &token) override
    {
        LiveConnectors *live = liveConnectors();
        if (!live)
            return false;
        const QMutexLocker lock(&live->mutex);
        return std::any_of(live->list.cbegin(), live->list.cend(),
                           [&](const ConnectorPrivate *c) { return c->claim.token == token; });
    }

    // Every connector that claimed the token and can run now is told to
    // take them from its event loop (once, however many events come before
    // it gets there).
    bool eventsStored(const QString &token) override
    {
        LiveConnectors *live = liveConnectors();
        if (!live)
            return false;
        bool told = false;
        const QMutexLocker lock(&live->mutex);
        for (ConnectorPrivate *connector : std::as_const(live->list)) {
            if (connector->claim.token != token || !connector->canRunNow())
                continue;
            told = true;
            queueDelivery(connector);
        }
        return told;
    }

    void wakeConnectors() override
    {
        LiveConnectors *live = liveConnectors();
        if (!live)
            return;
        const QMutexLocker lock(&live->mutex);
        for (ConnectorPrivate *connector : std::as_const(live->list)) {
            if (!connector->claim.token.isEmpty())
                queueDelivery(connector);
        }
    }

    void linkFinished(int result, const QString &distributor) override
    {
        DistributorChooserPrivate::linkFinished(result, distributor);
    }

    // Connectors of the GUI thread take what was stored for them meanwhile
    // (the wake process may have taken it already).
    void applicationResumed() override
    {
        LiveConnectors *live = liveConnectors();
        if (!live)
            return;
        const QMutexLocker lock(&live->mutex);
        for (ConnectorPrivate *connector : std::as_const(live->list)) {
            if (!connector->claim.token.isEmpty()
                && PlatformBridge::isStoppableGuiThread(connector->thread()))
                queueDelivery(connector);
        }
    }
};

// Set when the library loads: the platform may report before the first
// connector exists. Nothing to destroy, so reports at exit find it whole
// (and find no connector).
void setEvents()
{
    static ConnectorEvents events;
    PlatformBridge::setEvents(&events);
}
Q_CONSTRUCTOR_FUNCTION(setEvents)

} // namespace

// Claims the token the connector has now, and asks the platform for the
// events it kept for it: they arrive through the bridge on this thread, in
// order, and each runs its handler before the next. Events that the
// platform hands over from now on are queued to this thread behind them.
void ConnectorPrivate::claimToken()
{
    claim.queued = false;
    // The first claim comes from the event loop right after the connector
    // was made: an application that moves it to a thread of its own has
    // done so by then.
    if (!claim.started)
        adviseOnThread();
    claim.started = true;
    const QString claimed = token;
    setClaim(this, claimed);
    if (!claimed.isEmpty())
        requestStoredEvents(claimed);
}

// Told from another thread (under the list's mutex) that events wait for
// the claimed token.
void ConnectorPrivate::takeStoredEvents()
{
    {
        LiveConnectors *live = liveConnectors();
        const QMutexLocker lock(live ? &live->mutex : nullptr);
        claim.deliveryQueued = false;
    }
    if (claim.started && !claim.queued && !claim.token.isEmpty())
        requestStoredEvents(claim.token);
}

// After the token may have changed: the old one is let go at once, a new
// one is claimed from the event loop, so that a handler that set it has
// returned before the events kept for it are delivered.
void ConnectorPrivate::updateClaim()
{
    if (!claim.started || claim.queued || token == claim.token)
        return;
    setClaim(this, QString());
    if (token.isEmpty())
        return;
    claim.queued = true;
    QMetaObject::invokeMethod(this, &ConnectorPrivate::claimToken, Qt::QueuedConnection);
}

bool ConnectorPrivate::canRunNow() const
{
    return PlatformBridge::eventLoopRuns(thread());
}

void ConnectorPrivate::adviseOnThread()
{
    if (!deliveryOnly)
        PlatformBridge::watchThread(thread());
}

} // namespace Tidewire
