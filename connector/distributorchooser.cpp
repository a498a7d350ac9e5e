// SPDX-License-Identifier: LGPL-2.1-or-later
#include "distributorchooser_p.h"

#include "clientlog_p.h"
#include "connector_p.h"
#include "platformbridge_p.h"

#include <QtCore/QMutex>
#include <QtCore/QPointer>

#include <atomic>
#include <memory>

namespace Tidewire {

namespace {

// Every live chooser, so that a change and a link result reach them all.
struct LiveChoosers
{
    // Guards the list, since choosers can live on different threads; it is held for the whole walk
    // in forEachChooser().
    QMutex mutex;
    // Pointers are not owned: the constructor adds one and the destructor removes it.
    QList<DistributorChooser *> list;
};
// Created on first use; code that may run during process exit checks isDestroyed() before it
// touches the object.
Q_GLOBAL_STATIC(LiveChoosers, liveChoosers)

void registerTypes()
{
    qRegisterMetaType<DistributorChooser::LinkResult>();
}
Q_CONSTRUCTOR_FUNCTION(registerTypes)

// Runs call on every live chooser, on the chooser's own thread.
template <typename Call>
void forEachChooser(Call call)
{
    if (liveChoosers.isDestroyed())
        return;
    LiveChoosers *live = liveChoosers();
    const QMutexLocker lock(&live->mutex);
    for (DistributorChooser *chooser : std::as_const(live->list)) {
        // Posted under the lock: the chooser cannot go in between, and its
        // destruction drops the call.
        QMetaObject::invokeMethod(chooser, [chooser, call] { call(chooser); },
                                  Qt::QueuedConnection);
    }
}

} // namespace

DistributorChooser::DistributorChooser(QObject *parent)
    : QObject(parent)
    , d(new DistributorChooserPrivate)
{
    LiveChoosers *live = liveChoosers();
    const QMutexLocker lock(&live->mutex);
    live->list.append(this);
}

DistributorChooser::~DistributorChooser()
{
    if (liveChoosers.isDestroyed())
        return;
    LiveChoosers *live = liveChoosers();
    // Taking the mutex makes destruction wait for a walk in progress, so that no call is posted to
    // a chooser that has left the list.
    const QMutexLocker lock(&live->mutex);
    live->list.removeAll(this);
}

QStringList DistributorChooser::distributors() const
{
    QStringList names;
    for (const auto &entry : PlatformBridge::listDistributors())
        names.append(entry.first);
    return names;
}

QString DistributorChooser::label(const QString &distributor) const
{
    for (const auto &entry : PlatformBridge::listDistributors()) {
        // A listed distributor with an empty label shows its own name, the same fallback as for
        // one that is not listed.
        if (entry.first == distributor)
            return entry.second.isEmpty() ? distributor : entry.second;
    }
    return distributor;
}

QString DistributorChooser::savedDistributor() const
{
    return PlatformBridge::savedDistributor();
}

bool DistributorChooser::saveDistributor(const QString &distributor)
{
    if (!distributors().contains(distributor)) {
        qCWarning(ClientLog, "Not saving %s: it is not a UnifiedPush distributor that can be used here",
                  distributor.isEmpty() ? "an empty name" : quotedName(distributor).constData());
        return false;
    }
    // Runs even when this name is already saved: apply() then skips the write and the signal but
    // still moves the connectors.
    DistributorChooserPrivate::apply(distributor);
    return true;
}

void DistributorChooser::forgetDistributor()
{
    if (savedDistributor().isEmpty())
        return;
    // An empty name stands for no choice. Unlike apply(), this method asks no connector to move.
    PlatformBridge::saveDistributor(QString());
    forEachChooser([](DistributorChooser *chooser) { Q_EMIT chooser->savedDistributorChanged(); });
}

void DistributorChooser::chooseByLink()
{
    // Returns no outcome: the answer comes later through DistributorChooserPrivate::linkFinished()
    // and the linkFinished signal.
    PlatformBridge::startLink();
}

void DistributorChooserPrivate::apply(const QString &distributor)
{
    if (PlatformBridge::savedDistributor() != distributor) {
        // Saved before the signals are posted, so that a slot that reads savedDistributor() finds
        // the new name.
        PlatformBridge::saveDistributor(distributor);
        forEachChooser(
            [](DistributorChooser *chooser) { Q_EMIT chooser->savedDistributorChanged(); });
    }
    ConnectorPrivate::moveAllToDistributor(distributor);
}

void DistributorChooserPrivate::linkFinished(int result, const QString &distributor)
{
    const auto linkResult = DistributorChooser::LinkResult(result);
    if (linkResult != DistributorChooser::Chosen && linkResult != DistributorChooser::Canceled
        && linkResult != DistributorChooser::Unavailable) {
        qCWarning(ClientLog, "Ignoring an unknown result of the distributor link: %d", result);
        return;
    }
    // Chosen with an empty name counts as no choice: chosen is false, and the signal below reports
    // Unavailable with an empty string.
    bool chosen = linkResult == DistributorChooser::Chosen && !distributor.isEmpty();
    if (chosen && !ConnectorPrivate::isUsableDistributor(distributor)) {
        // The link activity checks the answer too; a name that no usable
        // distributor has is not saved, whoever reported it.
        qCWarning(ClientLog, "Ignoring the distributor link's choice %s: it is not a UnifiedPush "
                             "distributor that can be used here",
                  quotedName(distributor).constData());
        chosen = false;
    }
    // Saved once, from the first chooser to get it; every chooser tells.
    auto saved = std::make_shared<std::atomic<bool>>(false);
    // Each posted call holds a copy of the shared pointer, so the flag outlives this function and
    // is common to choosers on different threads.
    forEachChooser([chosen, saved, linkResult, distributor](DistributorChooser *chooser) {
        // exchange() returns the old value: false for the first call, which applies the choice,
        // and true for later ones. Applying comes before this chooser's signal, so its slots find
        // the choice saved.
        if (chosen && !saved->exchange(true))
            apply(distributor);
        Q_EMIT chooser->linkFinished(chosen ? DistributorChooser::Chosen
                                            : linkResult == DistributorChooser::Chosen
                                                ? DistributorChooser::Unavailable
                                                : linkResult,
                                     chosen ? distributor : QString());
    });
}

} // namespace Tidewire
