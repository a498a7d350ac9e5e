// SPDX-License-Identifier: LGPL-2.1-or-later
// A connector's calls to its distributor, through the platform bridge.

#include "connector_p.h"

namespace Tidewire {

// Passes a connector's requests on by two routes: lookups, unregistering at a named distributor
// and fetching stored events are static PlatformBridge calls, while registering, unregistering and
// acknowledging go through the one distributor handle that the connector binds and releases.
QString ConnectorPrivate::chooseDistributor()
{
    return PlatformBridge::chooseDistributor();
}

bool ConnectorPrivate::isDistributorInstalled(const QString &distributorName)
{
    return PlatformBridge::isDistributorInstalled(distributorName);
}

void ConnectorPrivate::unregisterAt(const QString &distributorName, const QString &token)
{
    PlatformBridge::unregisterAt(distributorName, token);
}

void ConnectorPrivate::bindDistributor(const QString &distributorName)
{
    distributor.bind(distributorName);
    this->distributorName = distributorName;
}

void ConnectorPrivate::releaseDistributor()
{
    distributor.release();
    distributorName.clear();
}

bool ConnectorPrivate::hasDistributor() const
{
    return distributor.isBound();
}

void ConnectorPrivate::startRegistration()
{
    distributor.sendRegister(token, description, vapidPublicKey);
    // A new token: its answer is this connector's to take.
    updateClaim();
}

void ConnectorPrivate::startUnregistration()
{
    // The token stays set, since onUnregistered() matches the answer against it;
    // forgetRegistration() clears it later.
    distributor.sendUnregister(token);
}

void ConnectorPrivate::acknowledgeMessage(const QString &eventToken, const QString &messageId)
{
    // Uses the message's own token, because a receiver may have changed the connector's by now.
    distributor.sendAcknowledge(eventToken, messageId);
}

void ConnectorPrivate::requestStoredEvents(const QString &forToken)
{
    PlatformBridge::requestStoredEvents(forToken, deliveryOnly);
}

} // namespace Tidewire
