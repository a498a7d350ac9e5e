// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Context;

/**
 * The platform on Android, where {@link Library} sends the library's calls:
 * the choice of a distributor is {@link DistributorChoice}'s, the requests
 * go out as broadcasts to the distributor they name ({@link Distributor}),
 * and the events kept by {@link MessageReceiver} are delivered from its
 * inbox. Made by name, on first use (see {@link Library#platform()}).
 */
final class AndroidPlatform implements Library.Platform {
    AndroidPlatform() {
    }

    @Override
    public String selectDistributor(Context context) {
        return DistributorChoice.selectDistributor(context);
    }

    @Override
    public String[] listDistributors(Context context) {
        return DistributorChoice.listDistributors(context);
    }

    @Override
    public String getSavedDistributor(Context context) {
        return DistributorChoice.getSavedDistributor(context);
    }

    @Override
    public void saveDistributor(Context context, String distributor) {
        DistributorChoice.saveDistributor(context, distributor);
    }

    @Override
    public void forgetDistributor(Context context) {
        DistributorChoice.forgetDistributor(context);
    }

    @Override
    public String installState(Context context, String distributor) {
        return DistributorChoice.installState(context, distributor);
    }

    @Override
    public void startLink(Context context) {
        DistributorChoice.startLink(context);
    }

    @Override
    public void register(Context context, String distributor, String token, String description, String vapidPublicKey) {
        new Distributor(distributor, context).register(token, description, vapidPublicKey);
    }

    @Override
    public void unregister(Context context, String distributor, String token) {
        new Distributor(distributor, context).unregister(token);
    }

    @Override
    public void acknowledge(Context context, String distributor, String token, String messageId) {
        new Distributor(distributor, context).acknowledge(token, messageId);
    }

    @Override
    public void deliverStored(Context context, String token, boolean messagesOnly) {
        MessageReceiver.deliverStored(context, token, messagesOnly);
    }

    @Override
    public void forgetToken(Context context, String token) {
        MessageReceiver.forgetToken(context, token);
    }
}
