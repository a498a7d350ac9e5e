// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.util.Log;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.channels.FileChannel;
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
 * ({@link FileChannel#lock()}), which the kernel drops when a process dies.
 * Such a lock belongs to the process, not to a thread, and closing any
 * descriptor of the file in that process drops it: so each process keeps one
 * channel per lock file open for its whole life, and threads of one process
 * take an in-process mutex first (the JVM would throw
 * OverlappingFileLockException for a second lock). The lock is reentrant
 * for the thread that holds it.
 *
 * The lock is advisory: whoever reads, writes, deletes or expires an event
 * takes it.
 */
final class StoreLock {
    private static final String TAG = "Tidewire";
    private static final Map<String, StoreLock> locks = new HashMap<>();

    private final File file;
    private final ReentrantLock mutex = new ReentrantLock();
    // Guarded by mutex.
    private FileChannel channel;
    private FileLock held;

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

    /**
     * Takes the lock; blocks while another thread or process holds it. When
     * the file cannot be locked (no folder, no room), this process's threads
     * still exclude each other, and the failure is logged.
     */
    void lock() {
        mutex.lock();
        if (mutex.getHoldCount() > 1) {
            return;
        }
        for (int attempt = 0; attempt < 2 && held == null; attempt++) {
            try {
                if (channel == null || !channel.isOpen()) {
                    File folder = file.getParentFile();
                    if (folder != null && !folder.isDirectory()) {
                        folder.mkdirs();
                    }
                    @SuppressWarnings("resource") // open for the life of the process
                    RandomAccessFile raf = new RandomAccessFile(file, "rw");
                    channel = raf.getChannel();
                }
                held = channel.lock();
            } catch (IOException | RuntimeException e) {
                // An interrupt closes the channel (and drops the lock of
                // this process): a new channel is opened once.
                if (attempt == 1) {
                    Log.w(TAG, "Cannot lock the event store: " + e.getClass().getName());
                }
                closeChannel();
            }
        }
    }

    void unlock() {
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

    /** Whether this thread holds the lock: for assertions. */
    boolean isHeldByCurrentThread() {
        return mutex.isHeldByCurrentThread();
    }

    private void closeChannel() {
        held = null;
        if (channel != null) {
            try {
                channel.close();
            } catch (IOException e) {
                // Closed or not, it is not used again.
            }
            channel = null;
        }
    }
}
