// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.system.ErrnoException;
import android.system.Os;
import android.system.OsConstants;

import java.io.Closeable;
import java.io.File;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;

/**
 * {@link DurableFile}'s system calls on Android, through android.system.Os
 * (API 21): java.nio.file, which opens without following links and syncs a
 * folder on a desktop JVM, is API 26.
 */
final class AndroidFiles extends DurableFile.Platform {
    static final AndroidFiles INSTANCE = new AndroidFiles();

    private AndroidFiles() {
    }

    /** Puts these calls in place of the desktop JVM's, unless a test has put its own. */
    static void install() {
        if (DurableFile.platform == DurableFile.DESKTOP) {
            DurableFile.platform = INSTANCE;
        }
    }

    @Override
    DurableFile.Handle open(File file, boolean createNew) throws IOException {
        // O_NONBLOCK: opening a FIFO must not wait for a writer; only a
        // regular file is kept open.
        int flags = OsConstants.O_RDWR | OsConstants.O_NOFOLLOW
                | (createNew ? OsConstants.O_CREAT | OsConstants.O_EXCL : OsConstants.O_NONBLOCK);
        final FileDescriptor fd;
        try {
            fd = Os.open(file.getPath(), flags, 0600);
        } catch (ErrnoException e) {
            throw new IOException(e.getMessage());
        }
        Closeable descriptor = new Closeable() {
            @Override
            public void close() throws IOException {
                try {
                    Os.close(fd);
                } catch (ErrnoException e) {
                    throw new IOException(e.getMessage());
                }
            }
        };
        try {
            if (!OsConstants.S_ISREG(Os.fstat(fd).st_mode)) {
                throw new IOException(file.getName() + " is not a regular file");
            }
        } catch (ErrnoException | IOException e) {
            descriptor.close();
            throw e instanceof IOException ? (IOException) e : new IOException(e.getMessage());
        }
        // Streams made from a descriptor do not close it: the handle does.
        return new DurableFile.Handle(new FileInputStream(fd).getChannel(), new FileOutputStream(fd).getChannel(),
                descriptor);
    }

    @Override
    void syncData(java.nio.channels.FileChannel channel) throws IOException {
        channel.force(false); // fdatasync
    }

    @Override
    void syncFolder(File folder) throws IOException {
        try {
            FileDescriptor fd = Os.open(folder.getPath(), OsConstants.O_RDONLY, 0);
            try {
                Os.fsync(fd);
            } finally {
                Os.close(fd);
            }
        } catch (ErrnoException e) {
            throw new IOException(e.getMessage());
        }
    }
}
