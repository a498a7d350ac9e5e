// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.util.Log;

import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileLock;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The lock that the application's processes take around every look at the
 * event store and the token list: the main process that receives the
 * distributor's broadcasts and the wake process that delivers them.
 *
 * Between processes it is an fcntl lock on a file beside the store
 * ({@link java.nio.channels.FileChannel#lock()}), which the kernel drops when a process dies.
 * Such a lock belongs to the process, not to a thread, and closing any
 * descriptor of the file in that process drops it: so each process keeps one
 * channel per lock file open for its whole life, and threads of one process
 * take an in-process mutex first (the JVM would throw
 * OverlappingFileLockException for a second lock). The lock is reentrant
 * for the thread that holds it.
 *
 * The lock is advisory: whoever reads, writes, deletes or expires an event
 * takes it. Its file is in the store's own folder.
 */
final class StoreLock {
    private static final String TAG = "Tidewire";
    private static final Map<String, StoreLock> locks = new HashMap<>();

    private final File file;
    private final ReentrantLock mutex = new ReentrantLock();
    // Guarded by mutex.
    private DurableFile.Handle handle;
    private FileLock held;
    private boolean failing; // told once until the lock is taken again
    // The change count as last read or written while the lock is held: no
    // other process writes it meanwhile. -1: read it.
    private long count = -1;
    // Beside it, the first number that no event has had (see numbers()).
    private long numbers;

    private StoreLock(File file) {
        this.file = file;
    }

    /** The process's lock of this file. */
    static StoreLock of(File file) {
        String key = file.getAbsolutePath();
        synchronized (locks) {
            StoreLock lock = locks.get(key);
            if (lock == null) {
                lock = new StoreLock(file);
                locks.put(key, lock);
            }
            return lock;
        }
    }

    File file() {
        return file;
    }

    /** The other process cannot be excluded: nothing may be read or written. */
    static final class Unavailable extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Unavailable(String message) {
            super(message);
        }
    }

    /**
     * Takes the lock; blocks while another thread or process holds it.
     * Throws {@link Unavailable}, holding nothing, when the file cannot be
     * locked (no folder, no room, something else at its name): without the
     * other process excluded, nothing is to be stored or delivered.
     */
    void lock() {
        mutex.lock();
        if (mutex.getHoldCount() > 1) {
            return;
        }
        IOException failure = null;
        for (int attempt = 0; attempt < 2 && held == null; attempt++) {
            try {
                if (handle == null || !handle.writer.isOpen()) {
                    closeChannel();
                    File folder = file.getParentFile();
                    if (folder != null && !folder.isDirectory() && folder.mkdirs()) {
                        EventFolder.ownerOnly(folder, true);
                    }
                    // Not through a link, only a regular file: a descriptor
                    // of this file closed anywhere else in the process would
                    // drop the lock.
                    handle = DurableFile.openOrCreate(file);
                }
                held = handle.writer.lock();
            } catch (IOException | RuntimeException e) {
                // An interrupt closes the channel (and drops the lock of
                // this process): a new channel is opened once.
                failure = e instanceof IOException ? (IOException) e : new IOException(e);
                closeChannel();
            }
        }
        if (held == null) {
            mutex.unlock();
            if (!failing) {
                failing = true;
                Log.w(TAG, "Cannot lock the event store: " + failure.getClass().getName());
            }
            throw new Unavailable("Cannot lock the event store");
        }
        failing = false;
    }

    void unlock() {
        if (mutex.getHoldCount() == 1) {
            count = -1;
        }
        if (mutex.getHoldCount() == 1 && held != null) {
            try {
                held.release();
            } catch (IOException | RuntimeException e) {
                // The channel is gone, and the lock with it.
                closeChannel();
            }
            held = null;
        }
        mutex.unlock();
    }

    /**
     * How many times the store has changed, as the lock file keeps count
     * (8 bytes, never synced: it only tells live processes whether to look
     * at the folder again); -1 when it cannot be read. Under the lock.
     */
    long changes() {
        if (count >= 0 && held != null) {
            return count;
        }
        try {
            // A lock file of the previous version holds the count alone.
            ByteBuffer buffer = ByteBuffer.allocate(16);
            while (buffer.hasRemaining() && handle.reader.read(buffer, buffer.position()) > 0) {
                // read on
            }
            count = buffer.position() < 8 ? 0 : buffer.getLong(0) & Long.MAX_VALUE;
            numbers = buffer.position() < 16 ? 0 : Math.max(0, buffer.getLong(8));
            return count;
        } catch (IOException | RuntimeException e) {
            return -1;
        }
    }

    /**
     * The first number that no event of the store has had while the lock
     * file lived, as the processes recorded it with {@link #changed}; 0 when
     * it cannot be read. A name that went from the folder is not given
     * again: a live process that has not looked at the folder since may
     * still know an event, or a log, by it. Never synced either: after a
     * power cut, no process knows anything of the folder. Under the lock.
     */
    long numbers() {
        return changes() < 0 ? 0 : numbers;
    }

    /**
     * Records that the store has changed, after {@code seen}, the count that
     * the caller last read, and that no event has had a number from
     * {@code numbers} on: the new count, or -1 (look again) when the caller's
     * was not the latest or the count cannot be recorded. Under the lock.
     */
    long changed(long seen, long numbers) {
        long current = changes();
        if (current < 0) {
            return -1;
        }
        long count = current == Long.MAX_VALUE ? 0 : current + 1;
        try {
            ByteBuffer buffer = ByteBuffer.allocate(16);
            buffer.putLong(0, count).putLong(8, numbers);
            this.count = -1;
            while (buffer.hasRemaining()) {
                handle.writer.write(buffer, buffer.position());
            }
            this.count = count;
            this.numbers = numbers;
            return seen == current ? count : -1;
        } catch (IOException | RuntimeException e) {
            return -1;
        }
    }

    /**
     * Takes the in-process part of the lock only: for what touches this
     * process's own view of the store and no file. Released by {@link #unlock}.
     */
    void lockThreads() {
        mutex.lock();
    }

    /**
     * Closes the lock file's channel while no thread holds the lock: the
     * next {@link #lock} opens it again. For a process that is done with a
     * store (a test's inbox taken out of use).
     */
    void closeIfIdle() {
        if (mutex.tryLock()) {
            try {
                if (mutex.getHoldCount() == 1 && held == null) {
                    closeChannel();
                }
            } finally {
                mutex.unlock();
            }
        }
    }

    /** Whether this thread holds the lock: for assertions. */
    boolean isHeldByCurrentThread() {
        return mutex.isHeldByCurrentThread();
    }

    private void closeChannel() {
        held = null;
        count = -1;
        if (handle != null) {
            try {
                handle.close();
            } catch (IOException e) {
                // Closed or not, it is not used again.
            }
            handle = null;
        }
    }
}
