// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.util.Log;

import java.io.File;
import java.util.List;

/**
 * Where {@link MessageReceiver} puts what the distributor sends: every event
 * for a token this application registered goes into the {@link EventStore}
 * first, and a message is acknowledged once it is there. Only then is it
 * delivered, from the store, in order: by a connector of this process that
 * can run now (the library tells whether it has one), or else by the
 * application's wake process ({@link WakeUp}), or, when neither can, by the
 * first connector with its token that starts later.
 *
 * A consumer takes a token's events under the store's lock and deletes each
 * only after its handler has returned (at least once: a process that dies
 * in between delivers it again; the store drops repeats that the
 * distributor sends). Nothing holds the lock while the handlers run.
 *
 * A message that finds the store full is neither stored nor acknowledged,
 * so that the distributor may send it again. Events for tokens that are not
 * in the {@link RegistrationRecord} are ignored; a token leaves it with the
 * event that ends its registration, or when the library forgets it.
 *
 * Plain Java: the same class serves the loopback distributor on a desktop.
 */
final class Inbox {
    private static final String TAG = Library.TAG;

    /** What the platform provides. */
    interface Host {
        /** The folder for the store; null when the platform has none at hand. */
        File storeDirectory();

        /** The folder of the library's client state files, to seed the registration record from; null when unknown. */
        File stateFolder();

        /**
         * Sends MESSAGE_ACK for a stored event to {@code distributor}, the one
         * that holds the token (null when the record does not know it).
         */
        void acknowledge(String token, String id, String distributor);
    }

    /** What became of an event: whether to wake the application for it, and its place in the store. */
    static final class Receipt {
        /** No connector of this process can take the event now: wake the application's other process. */
        final boolean wake;
        final EventStore store;
        final EventStore.Entry entry;

        Receipt(boolean wake, EventStore store, EventStore.Entry entry) {
            this.wake = wake;
            this.store = store;
            this.entry = entry;
        }

        /** Whether the event has left the store: delivered, or dropped. */
        boolean delivered() {
            try {
                store.lock();
            } catch (StoreLock.Unavailable e) {
                return false;
            }
            try {
                return !store.isStored(entry);
            } finally {
                store.unlock();
            }
        }
    }

    private final Object lock = new Object();
    // Guarded by lock: the registration record as last read, of which
    // store, and the file's size and time then.
    private RegistrationRecord record;
    private EventStore recordStore;
    private long recordStamp;
    private final EventStore.Clock clock;
    private final EventStore.Limits limits;
    // Guarded by lock.
    private EventStore store;
    Inbox(EventStore.Clock clock, EventStore.Limits limits) {
        this.clock = clock;
        this.limits = limits;
    }

    Inbox() {
        this(new EventStore.Clock() {
            @Override
            public long now() {
                return System.currentTimeMillis();
            }
        }, EventStore.Limits.DEFAULT);
    }

    /**
     * Takes an event from the distributor; never throws. Returns what to wait
     * for when a stored message is for the wake process to deliver, else null.
     */
    Receipt receive(EventStore.Event event, Library.Natives natives, Host host) {
        if (event.isMessage()) {
            return receiveMessage(event, natives, host);
        }
        EventStore.Result result;
        EventStore s;
        EventStore.Entry entry = null;
        String holder = null;
        String what = event.actionName();
        synchronized (lock) {
            s = open(host);
            if (s == null) {
                Log.w(TAG, "No folder for the event store: dropping " + what);
                failRegistration(event, natives);
                return null;
            }
            try {
                s.lock();
            } catch (StoreLock.Unavailable e) {
                // Without the other process excluded nothing is kept, and a
                // message is not acknowledged: the distributor sends it again.
                Log.w(TAG, "Could not keep " + what + ": the event store cannot be locked");
                failRegistration(event, natives);
                return null;
            }
            try {
                RegistrationRecord r = record(s, host);
                if (!r.contains(event.token)) {
                    // Another process may have added it within the file time's granularity.
                    recordStore = null;
                    r = record(s, host);
                }
                if (!r.contains(event.token)) {
                    // The UnifiedPush protocol: an intent whose token is unknown is ignored.
                    Log.w(TAG, "Ignoring " + what + " for a token this application did not register");
                    return null;
                }
                result = s.add(event);
                if (result == EventStore.Result.STORED) {
                    entry = s.lastStored();
                }
                holder = r.distributorOf(event.token);
                if (result == EventStore.Result.STORED || result == EventStore.Result.DUPLICATE) {
                    update(r, event);
                }
            } finally {
                s.unlock();
            }
        }
        return stored(event, result, s, entry, holder, natives, host);
    }

    // A message waiting for its commit: what the thread that commits it
    // hands back.
    private static final class Waiting {
        final EventStore.Event event;
        final Host host;
        boolean done;
        boolean handled; // ignored or failed before the store decided
        EventStore.Result result;
        EventStore store;
        EventStore.Entry entry;
        String holder;

        Waiting(EventStore.Event event, Host host) {
            this.event = event;
            this.host = host;
        }
    }

    // Guarded by queue: messages waiting for a commit, and whether a thread commits now.
    private final java.util.ArrayDeque<Waiting> queue = new java.util.ArrayDeque<>();
    private boolean committing;

    /** How many messages wait for a commit: for tests. */
    int waiting() {
        synchronized (queue) {
            return queue.size();
        }
    }

    /**
     * A message, committed together with those that other threads hand
     * over while a commit runs (group commit): the first thread that finds
     * no commit running commits everything waiting, one write and its syncs
     * for each token, and wakes the others, each of which then acknowledges
     * its own message. The syncs run without the store's lock, so that
     * consumers deliver meanwhile.
     */
    private Receipt receiveMessage(EventStore.Event event, Library.Natives natives, Host host) {
        Waiting mine = new Waiting(event, host);
        List<Waiting> batch = null;
        synchronized (queue) {
            queue.add(mine);
            boolean interrupted = false;
            while (!mine.done) {
                if (!committing) {
                    committing = true;
                    batch = new java.util.ArrayList<>();
                    while (!queue.isEmpty() && batch.size() < EventFormat.MAX_BATCH_EVENTS) {
                        batch.add(queue.poll());
                    }
                    break;
                }
                try {
                    queue.wait();
                } catch (InterruptedException e) {
                    interrupted = true; // the message is on its way: its answer is waited for
                }
            }
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
        if (batch != null) {
            try {
                commit(batch, natives);
            } finally {
                synchronized (queue) {
                    for (Waiting w : batch) {
                        w.done = true;
                    }
                    committing = false;
                    queue.notifyAll();
                }
            }
        }
        if (mine.handled) {
            return null;
        }
        return stored(event, mine.result, mine.store, mine.entry, mine.holder, natives, host);
    }

    // Commits the messages of a batch: checked and written under the
    // locks, synced without them, then made deliverable under them again.
    private void commit(List<Waiting> batch, Library.Natives natives) {
        List<Waiting> staged = new java.util.ArrayList<>();
        EventStore s;
        EventStore.Staging staging;
        synchronized (lock) {
            s = open(batch.get(0).host);
            for (Waiting w : batch) {
                w.handled = true; // until the store decides
                if (s == null || open(w.host) != s) {
                    // Another folder, or none: committed alone.
                    Log.w(TAG, "No folder for the event store: dropping MESSAGE");
                    continue;
                }
                staged.add(w);
            }
            if (staged.isEmpty()) {
                return;
            }
            try {
                s.lock();
            } catch (StoreLock.Unavailable e) {
                Log.w(TAG, "Could not keep MESSAGE: the event store cannot be locked");
                return;
            }
            try {
                List<EventStore.Event> events = new java.util.ArrayList<>();
                List<Waiting> registered = new java.util.ArrayList<>();
                for (Waiting w : staged) {
                    RegistrationRecord r = record(s, w.host);
                    if (!r.contains(w.event.token)) {
                        recordStore = null;
                        r = record(s, w.host);
                    }
                    if (!r.contains(w.event.token)) {
                        Log.w(TAG, "Ignoring MESSAGE for a token this application did not register");
                        continue;
                    }
                    w.holder = r.distributorOf(w.event.token);
                    w.store = s;
                    events.add(w.event);
                    registered.add(w);
                }
                staged = registered;
                // A token whose connector runs takes its messages at once:
                // the others' backlogs leave room for it.
                boolean[] live = new boolean[events.size()];
                for (int i = 0; i < live.length; i++) {
                    try {
                        live[i] = natives.claims(events.get(i).token);
                    } catch (UnsatisfiedLinkError e) {
                        live[i] = false;
                    }
                }
                staging = s.stage(events, live);
                for (int i = 0; i < staged.size(); i++) {
                    staged.get(i).result = staging.results[i];
                    staged.get(i).handled = false;
                }
            } finally {
                s.unlock();
            }
        }
        if (staging.writes.isEmpty()) {
            return;
        }
        staging.sync();
        synchronized (lock) {
            try {
                if (staging.durable()) {
                    // Only this process's view changes: no other process to exclude.
                    s.lockThreads();
                } else {
                    s.lock();
                }
            } catch (StoreLock.Unavailable e) {
                // Written, perhaps durable: kept pending here (another process,
                // or this one's next start, delivers it), and not acknowledged.
                Log.w(TAG, "Could not keep MESSAGE: the event store cannot be locked");
                for (Waiting w : staged) {
                    if (w.result == EventStore.Result.STORED) {
                        w.result = EventStore.Result.FAILED;
                    }
                }
                return;
            }
            try {
                s.finish(staging);
            } finally {
                s.unlock();
            }
            for (int i = 0; i < staged.size(); i++) {
                staged.get(i).result = staging.results[i];
                staged.get(i).entry = staging.entries[i];
            }
        }
    }

    // What follows the store's decision on an event: the answer to the
    // distributor, and the news to the library.
    private Receipt stored(EventStore.Event event, EventStore.Result result, EventStore s, EventStore.Entry entry,
            String holder, Library.Natives natives, Host host) {
        String what = event.actionName();
        switch (result) {
        case STORED:
            break;
        case DUPLICATE:
            // The distributor sent it again: it did not get our
            // acknowledgement, or sends again anyway.
            Log.i(TAG, "Dropping a repeated MESSAGE");
            break;
        case FULL:
            Log.w(TAG, "Event store full: refusing " + what
                    + (event.isMessage() ? " without acknowledging it, so that the distributor may send it again" : ""));
            failRegistration(event, natives);
            return null;
        default:
            Log.w(TAG, "Could not keep " + what);
            failRegistration(event, natives);
            return null;
        }
        if (event.id != null && (event.isMessage() || event.action == EventStore.NEW_ENDPOINT)) {
            // Durable now: the distributor may forget it.
            host.acknowledge(event.token, event.id, holder);
        }
        if (entry == null) {
            return null;
        }
        boolean taken;
        boolean loaded = true;
        try {
            taken = natives.eventsStored(event.token);
        } catch (UnsatisfiedLinkError e) {
            taken = false;
            loaded = false;
        }
        if (taken) {
            return null;
        }
        Log.i(TAG, (loaded ? "No connector here can take it now: keeping " : "Native library not loaded: keeping ")
                + what + " until a connector takes it");
        // Only messages wake the application: the other events change the
        // registration, which the application's own process does.
        return new Receipt(event.isMessage(), s, entry);
    }

    /**
     * Delivers the stored events of {@code token} through the natives, oldest
     * first, each removed once its native call has returned. Called by the
     * library on the thread of the connector that has just claimed the
     * token, so each call runs that connector's handler before it returns.
     * Stops, keeping the rest, when no connector claims the token any more.
     */
    void deliverStored(String token, Library.Natives natives, Host host) {
        deliverStored(token, false, natives, host);
    }

    /** The same, only messages with {@code messagesOnly}: what a wake process delivers. */
    void deliverStored(String token, boolean messagesOnly, Library.Natives natives, Host host) {
        if (token == null || token.isEmpty()) {
            return;
        }
        EventStore s;
        List<EventStore.Entry> batch;
        EventStore.Event first = null; // read under the lock that took it
        boolean firstRead = false;
        synchronized (lock) {
            s = open(host);
            if (s == null) {
                return;
            }
            boolean claimed = natives.claims(token);
            s.lock();
            try {
                batch = s.takeForDelivery(token, messagesOnly);
                if (claimed && !batch.isEmpty()) {
                    first = s.read(batch.get(0));
                    firstRead = true;
                }
            } finally {
                s.unlock();
            }
        }
        if (batch.isEmpty()) {
            return;
        }
        // Every push passes here: a debug line, so the log does not grow by one a push.
        Log.d(TAG, "Delivering " + batch.size() + " stored event" + (batch.size() == 1 ? "" : "s"));
        int next = 0; // the first entry that is neither delivered nor dropped
        EventStore.Entry delivered = null; // handed over, not removed yet
        try {
            for (; next < batch.size(); next++) {
                EventStore.Entry entry = batch.get(next);
                EventStore.Event event = first;
                if (next > 0 || !firstRead) {
                    synchronized (lock) {
                        boolean claimed = natives.claims(token);
                        s.lock();
                        try {
                            // The one before goes under the same lock.
                            if (delivered != null) {
                                s.remove(delivered);
                                delivered = null;
                            }
                            if (!claimed) {
                                Log.i(TAG, "The connector went away: keeping the rest of its stored events");
                                break;
                            }
                            event = s.read(entry);
                        } finally {
                            s.unlock();
                        }
                    }
                }
                if (event == null) {
                    continue;
                }
                // Acknowledged when it was stored: the library need not
                // acknowledge it again.
                handOver(event, null, natives);
                delivered = entry;
            }
        } finally {
            // What was not delivered (the claim went, a handler threw) stays
            // for a later delivery.
            if (delivered != null || next < batch.size()) {
                synchronized (lock) {
                    s.lock();
                    try {
                        if (delivered != null) {
                            s.remove(delivered);
                        }
                        for (int i = next; i < batch.size(); i++) {
                            s.release(batch.get(i));
                        }
                    } finally {
                        s.unlock();
                    }
                }
            }
        }
    }

    /** Stored events of a token, oldest first: what a test or a diagnostic may look at. */
    List<EventStore.Event> peek(String token, Host host) {
        synchronized (lock) {
            List<EventStore.Event> events = new java.util.ArrayList<>();
            EventStore s = open(host);
            if (s != null) {
                s.lock();
                try {
                    for (EventStore.Entry entry : s.entries()) {
                        EventStore.Event event = token.equals(entry.token) ? s.read(entry) : null;
                        if (event != null) {
                            events.add(event);
                        }
                    }
                } finally {
                    s.unlock();
                }
            }
            return events;
        }
    }

    /** The number of stored events, of every token. */
    int storedCount(Host host) {
        synchronized (lock) {
            EventStore s = open(host);
            if (s == null) {
                return 0;
            }
            s.lock();
            try {
                return s.size();
            } finally {
                s.unlock();
            }
        }
    }

    /**
     * Records that the application asks {@code distributor} to register
     * {@code token}: its events are kept from now on. False, logged, when it
     * cannot be recorded.
     */
    boolean registered(String token, String distributor, Host host) {
        synchronized (lock) {
            EventStore s = open(host);
            if (s == null) {
                Log.w(TAG, "No folder for the event store: events for the new registration will be ignored");
                return false;
            }
            s.lock();
            try {
                return record(s, host).put(token, distributor);
            } finally {
                s.unlock();
            }
        }
    }

    /**
     * The application no longer has {@code token}: it leaves the record and
     * its events are ignored, whether or not its distributor ever answers.
     */
    void forget(String token, Host host) {
        synchronized (lock) {
            EventStore s = open(host);
            if (s == null || token == null) {
                return;
            }
            s.lock();
            try {
                record(s, host).remove(token);
            } finally {
                s.unlock();
            }
        }
    }

    /** The distributor that holds {@code token}, as recorded; null when unknown. */
    String distributorOf(String token, Host host) {
        synchronized (lock) {
            EventStore s = open(host);
            if (s == null) {
                return null;
            }
            s.lock();
            try {
                return record(s, host).distributorOf(token);
            } finally {
                s.unlock();
            }
        }
    }

    // An endpoint that cannot be kept would never reach the connector, which
    // would wait for it in vain: it hears of a failed registration instead.
    private static void failRegistration(EventStore.Event event, Library.Natives natives) {
        if (event.action != EventStore.NEW_ENDPOINT) {
            return;
        }
        try {
            natives.registrationFailed(event.token, "INTERNAL_ERROR");
        } catch (UnsatisfiedLinkError e) {
            // The library is not loaded: its connectors register again when they start.
        }
    }

    // The registration record after a stored event: a registration ends with
    // UNREGISTERED, and with REGISTRATION_FAILED while it never had an
    // endpoint (a failure after one leaves it standing). Called under lock
    // and the store's lock.
    private static void update(RegistrationRecord r, EventStore.Event event) {
        switch (event.action) {
        case EventStore.NEW_ENDPOINT:
            r.markEndpoint(event.token);
            break;
        case EventStore.REGISTRATION_FAILED:
            if (!r.hasEndpoint(event.token)) {
                r.remove(event.token);
            }
            break;
        case EventStore.UNREGISTERED:
            r.remove(event.token);
            break;
        default:
            break;
        }
    }

    private static void handOver(EventStore.Event event, String messageId, Library.Natives natives) {
        switch (event.action) {
        case EventStore.NEW_ENDPOINT:
            natives.newEndpoint(event.token, event.text);
            break;
        case EventStore.REGISTRATION_FAILED:
            natives.registrationFailed(event.token, event.text);
            break;
        case EventStore.UNREGISTERED:
            natives.unregistered(event.token);
            break;
        case EventStore.TEMP_UNAVAILABLE:
            natives.temporarilyUnavailable(event.token);
            break;
        case EventStore.MESSAGE:
            natives.message(event.token, event.bytes, messageId);
            break;
        default:
            break;
        }
    }

    // The store of the host's folder; when the host has none at hand (the
    // library asks from a thread without a context on a desktop), the one
    // in use. Called under lock.
    private EventStore open(Host host) {
        File directory = host.storeDirectory();
        if (directory == null) {
            return store;
        }
        if (store == null || !store.directory().equals(directory)) {
            store = new EventStore(directory, clock, limits);
        }
        return store;
    }

    /**
     * Lets go of the store's open files: for a process that takes another
     * inbox in this one's place (a test). Its logs take no more records,
     * and its claims go.
     */
    void close() {
        synchronized (lock) {
            if (store != null) {
                store.close();
                store = null;
            }
        }
    }

    // The registration record, read again when another process may have
    // written it. Called under lock and the store's lock.
    private RegistrationRecord record(EventStore s, Host host) {
        File file = RegistrationRecord.file(s.directory());
        long stamp = file.lastModified() * 31 + file.length();
        if (record == null || recordStore != s || stamp != recordStamp) {
            record = RegistrationRecord.read(s.directory(), host.stateFolder());
            recordStore = s;
            recordStamp = file.lastModified() * 31 + file.length();
        }
        return record;
    }
}
