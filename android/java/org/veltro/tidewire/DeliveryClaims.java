// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.security.SecureRandom;
import java.util.HashMap;
import java.util.HashSet;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * Which stored events a consumer has taken for delivery, so that no other
 * process delivers them too while its handlers run (they run without the
 * store's lock held).
 *
 * A consumer with events in delivery keeps a file of its own in a folder
 * in the store's folder, with their numbers, and holds an fcntl lock on it. The
 * kernel drops that lock when the process dies: another process that can
 * lock the file knows its owner is gone, deletes it, and the events it
 * listed are free again (delivered at least once). The file stays open,
 * emptied, while its owner has nothing in delivery. It is never synced: a claim lives
 * only as long as its process.
 *
 * Every method is called under the store's {@link StoreLock}.
 */
final class DeliveryClaims {
    private static final String SUFFIX = ".claims";
    private static final SecureRandom random = new SecureRandom();
    // The claims of this JVM, by file: opening and closing another channel
    // of such a file would drop its owner's lock.
    private static final Map<String, Set<Long>> ours = new HashMap<>();

    private final File folder;
    private final Set<Long> mine = new HashSet<>();
    private File file;
    private DurableFile.Handle handle;
    private FileChannel channel;
    private FileLock lock;
    private int written; // claims the file has room for

    DeliveryClaims(File folder) {
        this.folder = folder;
    }

    Set<Long> mine() {
        return mine;
    }

    /**
     * What a process claims while it may still append to the log of this
     * name (below every event's number, and never -1): the log is to stay
     * while that process lives.
     */
    static long appending(long logName) {
        return Long.MIN_VALUE | logName;
    }

    /** The events that live consumers other than this one have in delivery; drops the files of dead ones. */
    Set<Long> others() {
        Set<Long> result = new HashSet<>();
        String[] names = folder.list();
        if (names == null) {
            return result;
        }
        for (String name : names) {
            if (!name.endsWith(SUFFIX)) {
                continue;
            }
            File f = new File(folder, name);
            if (f.equals(file)) {
                continue;
            }
            synchronized (ours) {
                Set<Long> inThisJvm = ours.get(f.getAbsolutePath());
                if (inThisJvm != null) {
                    result.addAll(inThisJvm);
                    continue;
                }
            }
            readOther(f, result);
        }
        return result;
    }

    private static void readOther(File f, Set<Long> result) {
        // Never through a link, only a regular file: a descriptor of the
        // store's lock file (or of another claim of this process) opened
        // and closed here would drop this process's lock on it.
        DurableFile.Handle handle;
        try {
            handle = DurableFile.open(f);
        } catch (IOException e) {
            return; // a link, a FIFO, a folder: nobody's claim
        }
        try (DurableFile.Handle h = handle) {
            FileChannel c = h.writer;
            FileLock probe;
            try {
                probe = c.tryLock();
            } catch (OverlappingFileLockException e) {
                probe = null;
            }
            if (probe != null) {
                // Its owner died: what it had taken is free again.
                probe.release();
                f.delete();
                return;
            }
            long length = Math.min(c.size(), 8L * 4096);
            ByteBuffer buffer = ByteBuffer.allocate((int) length);
            while (buffer.hasRemaining() && h.reader.read(buffer, buffer.position()) > 0) {
                // read on
            }
            buffer.flip();
            while (buffer.remaining() >= 8) {
                long sequence = buffer.getLong();
                if (sequence != -1) { // -1: room left by claims given up
                    result.add(sequence);
                }
            }
        } catch (IOException | RuntimeException e) {
            // Gone in between, or unreadable: nothing claimed by it.
        }
    }

    /** Claims events; false when the claim could not be recorded (they are not to be delivered then). */
    boolean add(Set<Long> sequences) {
        mine.addAll(sequences);
        if (write()) {
            return true;
        }
        mine.removeAll(sequences);
        write();
        return false;
    }

    /** Gives claims up, with one write. */
    void removeAll(java.util.Collection<Long> sequences) {
        if (mine.removeAll(sequences)) {
            write();
        }
    }

    /** Gives a claim up; whether there was one. */
    boolean remove(long sequence) {
        if (mine.remove(sequence)) {
            write();
            return true;
        }
        return false;
    }

    private boolean write() {
        try {
            if (mine.isEmpty() && file == null) {
                return true;
            }
            if (file == null) {
                if (!folder.isDirectory() && folder.mkdirs()) {
                    EventFolder.ownerOnly(folder, true);
                }
                File f = new File(folder, String.format(Locale.ROOT, "%016x", random.nextLong()) + SUFFIX);
                handle = DurableFile.createNew(f);
                channel = handle.writer;
                file = f;
                lock = channel.lock();
            }
            // One write, never a truncate: what the file held beyond the
            // claims is overwritten with -1, which no event's number is.
            int size = 8 * Math.max(mine.size(), written);
            ByteBuffer buffer = ByteBuffer.allocate(size);
            for (long s : mine) {
                buffer.putLong(s);
            }
            while (buffer.hasRemaining()) {
                buffer.putLong(-1);
            }
            buffer.flip();
            while (buffer.hasRemaining()) {
                channel.write(buffer, buffer.position());
            }
            written = size / 8;
            synchronized (ours) {
                ours.put(file.getAbsolutePath(), new HashSet<>(mine));
            }
            return true;
        } catch (IOException | RuntimeException e) {
            close();
            return false;
        }
    }

    /** Gives every claim up, and the file with them. */
    void giveUp() {
        mine.clear();
        close();
    }

    private void close() {
        if (file != null) {
            synchronized (ours) {
                ours.remove(file.getAbsolutePath());
            }
            file.delete();
        }
        try {
            if (lock != null) {
                lock.release();
            }
            if (handle != null) {
                handle.close();
            }
        } catch (IOException e) {
            // Closed either way.
        }
        file = null;
        written = 0;
        handle = null;
        channel = null;
        lock = null;
    }
}
