// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Context;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The platform on a desktop, where {@link Library} sends the library's calls
 * on any JVM other than Android's: it hands the requests to the
 * {@link LoopbackPushService} of this JVM, which answers them later, on its
 * own thread, through {@link LoopbackReceiver}, where the events are kept.
 *
 * The service can stand in for several distributor apps at once, so that
 * choosing, changing and losing a distributor run as on a device: the one
 * named {@link #NAME}, and those named in the system property
 * tidewire.loopback.distributors (separated by commas). The property
 * tidewire.loopback.default names the user's default, which the distributor
 * link chooses; without it the link chooses the only one there is. The
 * saved choice lives as long as the JVM. {@link #install} and
 * {@link #uninstall} add and remove distributors while the program runs;
 * an uninstalled one forgets its registrations.
 *
 * The library calls these methods on its application thread; none of them
 * calls back into the library before it returns.
 */
final class LoopbackPlatform implements Library.Platform {
    /** The name under which the loopback service is offered as a distributor. */
    public static final String NAME = "org.veltro.tidewire.loopback";
    static final String DISTRIBUTORS_PROPERTY = "tidewire.loopback.distributors";
    static final String DEFAULT_PROPERTY = "tidewire.loopback.default";

    private static final Object lock = new Object();
    private static Map<String, String> installed; // name -> label, in order; guarded by lock
    private static String saved;                   // guarded by lock
    private static String defaultName;             // guarded by lock

    /**
     * The saved distributor while it is installed; else the default; else the
     * only one. Starts the loopback service on first use; null when it cannot
     * start or there is no choice.
     */
    @Override
    public String selectDistributor(Context context) {
        if (!LoopbackPushService.start()) {
            return null;
        }
        synchronized (lock) {
            Map<String, String> all = installedLocked();
            if (saved != null && !all.containsKey(saved)) {
                saved = null;
            }
            String chosen = saved != null ? saved
                    : defaultName != null && all.containsKey(defaultName) ? defaultName
                    : all.size() == 1 ? all.keySet().iterator().next() : null;
            saved = chosen;
            return chosen;
        }
    }

    /** Package name and label of each distributor, one pair after the other. */
    @Override
    public String[] listDistributors(Context context) {
        synchronized (lock) {
            List<String> pairs = new ArrayList<>();
            for (Map.Entry<String, String> e : installedLocked().entrySet()) {
                pairs.add(e.getKey());
                pairs.add(e.getValue());
            }
            return pairs.toArray(new String[0]);
        }
    }

    @Override
    public String getSavedDistributor(Context context) {
        synchronized (lock) {
            return saved;
        }
    }

    @Override
    public void saveDistributor(Context context, String distributorName) {
        synchronized (lock) {
            saved = distributorName == null || distributorName.isEmpty() ? null : distributorName;
        }
    }

    @Override
    public void forgetDistributor(Context context) {
        saveDistributor(context, null);
    }

    /** "installed" or "missing", as on a device. */
    @Override
    public String installState(Context context, String distributorName) {
        synchronized (lock) {
            return installedLocked().containsKey(distributorName) ? "installed" : "missing";
        }
    }

    /**
     * The distributor link: answers on a thread of its own, as the link
     * activity does, with the default (or only) distributor, or
     * "unavailable" when there is none to choose without asking.
     */
    @Override
    public void startLink(Context context) {
        final String chosen;
        synchronized (lock) {
            Map<String, String> all = installedLocked();
            chosen = defaultName != null && all.containsKey(defaultName) ? defaultName
                    : all.size() == 1 ? all.keySet().iterator().next() : null;
        }
        Thread link = new Thread(() -> {
            try {
                Library.linkFinished(chosen != null ? 0 : 2, chosen);
            } catch (LinkageError e) {
                LoopbackPushService.log("the library's native methods are not registered: " + e);
            }
        }, "tidewire-loopback-link");
        link.setDaemon(true);
        link.start();
    }

    /** Offers another distributor, as if the user had installed its app. */
    public static void install(String distributorName) {
        synchronized (lock) {
            installedLocked().put(distributorName, label(distributorName));
        }
    }

    /** Removes a distributor, as if the user had uninstalled its app: its registrations go with it. */
    public static void uninstall(String distributorName) {
        synchronized (lock) {
            installedLocked().remove(distributorName);
            if (distributorName.equals(saved)) {
                saved = null;
            }
        }
        LoopbackPushService.forgetDistributor(distributorName);
    }

    private static Map<String, String> installedLocked() {
        if (installed == null) {
            installed = new LinkedHashMap<>();
            installed.put(NAME, label(NAME));
            for (String extra : System.getProperty(DISTRIBUTORS_PROPERTY, "").split(",")) {
                if (!extra.trim().isEmpty()) {
                    installed.put(extra.trim(), label(extra.trim()));
                }
            }
            String configured = System.getProperty(DEFAULT_PROPERTY, "").trim();
            defaultName = configured.isEmpty() ? null : configured;
        }
        return installed;
    }

    private static String label(String distributorName) {
        return NAME.equals(distributorName) ? "Loopback" : "Loopback (" + distributorName + ")";
    }

    LoopbackPlatform() {
    }

    /**
     * Answers with the endpoint of {@code token}: a registration that exists
     * keeps its endpoint, a new one gets a new endpoint.
     */
    @Override
    public void register(Context context, String distributor, String token, String description, String vapidPublicKey) {
        LoopbackReceiver.registered(token, distributor);
        LoopbackPushService.register(distributor, token, description, vapidPublicKey);
    }

    /** Forgets the registration of {@code token}, whose endpoint then answers 404. */
    @Override
    public void unregister(Context context, String distributor, String token) {
        LoopbackPushService.unregister(distributor, token);
    }

    /** Records that message {@code messageId} reached the client of {@code token}. */
    @Override
    public void acknowledge(Context context, String distributor, String token, String messageId) {
        LoopbackPushService.acknowledge(distributor, token, messageId);
    }

    @Override
    public void deliverStored(Context context, String token, boolean messagesOnly) {
        LoopbackReceiver.deliverStored(token, messagesOnly);
    }

    @Override
    public void forgetToken(Context context, String token) {
        LoopbackReceiver.forget(token);
    }
}
