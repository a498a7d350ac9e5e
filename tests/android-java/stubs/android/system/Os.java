// SPDX-License-Identifier: LGPL-2.1-or-later
package android.system;

import java.io.FileDescriptor;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.IdentityHashMap;
import java.util.Map;

/**
 * Stand-in for android.system.Os (API 21): open() of a path and fsync() of
 * it, done with the desktop JVM's channels; {@link #failFsync} makes fsync
 * fail as a device's file system may (stand-in only).
 */
public final class Os {
    private static final Map<FileDescriptor, String> open = new IdentityHashMap<>();
    /** Stand-in only: the errno fsync() fails with; 0 for none. */
    @standin.StandInOnly
    public static volatile int failFsync;
    /** Stand-in only: folders synced, in order. */
    @standin.StandInOnly
    public static final java.util.List<String> synced = new java.util.ArrayList<>();

    private Os() {
    }

    public static FileDescriptor open(String path, int flags, int mode) throws ErrnoException {
        if (!new java.io.File(path).exists()) {
            throw new ErrnoException("open", 2);
        }
        FileDescriptor fd = new FileDescriptor();
        synchronized (open) {
            open.put(fd, path);
        }
        return fd;
    }

    public static void fsync(FileDescriptor fd) throws ErrnoException {
        String path;
        synchronized (open) {
            path = open.get(fd);
        }
        if (path == null) {
            throw new ErrnoException("fsync", 9);
        }
        if (failFsync != 0) {
            throw new ErrnoException("fsync", failFsync);
        }
        try (FileChannel channel = FileChannel.open(Paths.get(path), StandardOpenOption.READ)) {
            channel.force(true);
        } catch (IOException e) {
            throw new ErrnoException("fsync", 5);
        }
        synchronized (synced) {
            synced.add(path);
        }
    }

    public static void close(FileDescriptor fd) throws ErrnoException {
        synchronized (open) {
            if (open.remove(fd) == null) {
                throw new ErrnoException("close", 9);
            }
        }
    }
}
