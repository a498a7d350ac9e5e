// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.File;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * The platform's part of an {@link Inbox} in the tests: a store folder (or
 * none), no state files to seed the registration record from, and the ids
 * of the acknowledgements sent, in order.
 */
final class FolderHost implements Inbox.Host {
    private final File folder;
    final List<String> acknowledged = Collections.synchronizedList(new ArrayList<>());

    /** {@code folder} null: the platform has no folder at hand. */
    FolderHost(File folder) {
        this.folder = folder;
    }

    @Override
    public File storeDirectory() {
        return folder;
    }

    @Override
    public File stateFolder() {
        return null;
    }

    @Override
    public void acknowledge(String token, String id, String distributor) {
        acknowledged.add(id);
    }

    /** How many events the store in {@code folder} holds, as a process that starts now reads it. */
    static int stored(File folder) {
        EventStore view = new EventStore(folder, System::currentTimeMillis, EventStore.Limits.DEFAULT);
        view.lock();
        try {
            return view.size();
        } finally {
            view.unlock();
        }
    }
}
