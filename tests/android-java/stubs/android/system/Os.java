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
    private static final Map<FileDescriptor, java.io.RandomAccessFile> files = new IdentityHashMap<>();
    /** Stand-in only: the errno fsync() fails with; 0 for none. */
    @standin.StandInOnly
    public static volatile int failFsync;
    /** Stand-in only: folders synced, in order. */
    @standin.StandInOnly
    public static final java.util.List<String> synced = new java.util.ArrayList<>();

    private Os() {
    }

    public static FileDescriptor open(String path, int flags, int mode) throws ErrnoException {
        if ((flags & (OsConstants.O_WRONLY | OsConstants.O_RDWR)) != 0) {
            return openForWriting(path, flags, mode);
        }
        if (!new java.io.File(path).exists()) {
            throw new ErrnoException("open", 2);
        }
        FileDescriptor fd = new FileDescriptor();
        synchronized (open) {
            open.put(fd, path);
        }
        return fd;
    }

    // A real descriptor, as the kernel would give it: O_CREAT|O_EXCL fails on
    // anything at the name, O_NOFOLLOW on a link.
    private static FileDescriptor openForWriting(String path, int flags, int mode) throws ErrnoException {
        java.nio.file.Path p = Paths.get(path);
        try {
            if ((flags & OsConstants.O_CREAT) != 0 && (flags & OsConstants.O_EXCL) != 0) {
                java.util.Set<java.nio.file.attribute.PosixFilePermission> permissions = new java.util.HashSet<>();
                java.nio.file.attribute.PosixFilePermission[] bits = java.nio.file.attribute.PosixFilePermission.values();
                for (int i = 0; i < 9; i++) {
                    if ((mode & (0400 >> i)) != 0) {
                        permissions.add(bits[i]);
                    }
                }
                java.nio.file.Files.createFile(p, java.nio.file.attribute.PosixFilePermissions.asFileAttribute(permissions));
            } else if (java.nio.file.Files.isSymbolicLink(p) && (flags & OsConstants.O_NOFOLLOW) != 0) {
                throw new ErrnoException("open", 40); // ELOOP
            } else if (!java.nio.file.Files.exists(p)) {
                throw new ErrnoException("open", 2);
            }
            java.io.RandomAccessFile file = new java.io.RandomAccessFile(path, "rw");
            FileDescriptor fd = file.getFD();
            synchronized (open) {
                open.put(fd, path);
                files.put(fd, file);
            }
            return fd;
        } catch (java.nio.file.FileAlreadyExistsException e) {
            throw new ErrnoException("open", 17); // EEXIST
        } catch (IOException e) {
            throw new ErrnoException("open", 13);
        }
    }

    public static StructStat fstat(FileDescriptor fd) throws ErrnoException {
        String path;
        synchronized (open) {
            path = open.get(fd);
        }
        if (path == null) {
            throw new ErrnoException("fstat", 9);
        }
        return new StructStat(java.nio.file.Files.isRegularFile(Paths.get(path), java.nio.file.LinkOption.NOFOLLOW_LINKS)
                ? OsConstants.S_IFREG : 0);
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
            java.io.RandomAccessFile file = files.remove(fd);
            if (file != null) {
                try {
                    file.close();
                } catch (IOException e) {
                    throw new ErrnoException("close", 5);
                }
            }
        }
    }
}
