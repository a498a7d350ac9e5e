// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.ByteArrayOutputStream;
import java.io.Closeable;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.HashSet;
import java.util.Set;

/**
 * Writes a whole file or nothing, durably: every file that the Java side
 * writes goes through {@link #write}.
 *
 * The content goes to a temporary file beside the target, which is synced
 * and renamed over the target; then the folder is synced, for only then is
 * the rename itself on disk. A failed folder sync counts as not written: the
 * caller must not report the file as kept (a power cut could still take the
 * new name away).
 *
 * The temporary file is created exclusively, as a regular file of mode
 * 0600, without following a link: whatever sits at its name (a FIFO that
 * would block the writer, a link that would redirect the content elsewhere,
 * a leftover of a writer that died) is removed and the file created afresh,
 * once. Writers of one target exclude each other (the store's lock).
 *
 * Plain java.io on Android, where java.nio.file is API 26: the Android
 * receiver puts {@link AndroidFiles}' system calls in place of the desktop
 * JVM's before the first write.
 */
final class DurableFile {
    static final String TEMPORARY_SUFFIX = ".tmp";

    /**
     * A file opened for reading and writing. On Android a descriptor gives
     * a channel that reads or one that writes, so there are two; on a
     * desktop JVM both are the same.
     */
    static final class Handle implements Closeable {
        final FileChannel reader;
        final FileChannel writer;
        private final Closeable descriptor;

        Handle(FileChannel reader, FileChannel writer, Closeable descriptor) {
            this.reader = reader;
            this.writer = writer;
            this.descriptor = descriptor;
        }

        @Override
        public void close() throws IOException {
            try {
                reader.close();
                writer.close();
            } finally {
                if (descriptor != null) {
                    descriptor.close();
                }
            }
        }
    }

    /** The system calls that differ between Android and a desktop JVM; tests replace them to fail as a device may. */
    abstract static class Platform {
        /**
         * Opens {@code file} for reading and writing without following a
         * link, only if it is a regular file; with {@code createNew} it must
         * not exist in any form and is created with mode 0600.
         */
        abstract Handle open(File file, boolean createNew) throws IOException;

        /** Makes a written file's content durable. */
        void syncFile(FileChannel channel) throws IOException {
            channel.force(true);
        }

        /**
         * Makes what was written to a file durable, with its length, but not
         * necessarily its other metadata: after an append.
         */
        void syncData(FileChannel channel) throws IOException {
            syncFile(channel);
        }

        /** Makes the names in a folder durable. */
        abstract void syncFolder(File folder) throws IOException;
    }

    /** The desktop JVM's: java.nio channels. */
    static final Platform DESKTOP = new Platform() {
        @Override
        Handle open(File file, boolean createNew) throws IOException {
            Set<OpenOption> options = new HashSet<>();
            if (createNew) {
                options.add(StandardOpenOption.CREATE_NEW);
            }
            options.add(StandardOpenOption.READ);
            options.add(StandardOpenOption.WRITE);
            options.add(LinkOption.NOFOLLOW_LINKS);
            FileChannel channel;
            if (!createNew && !Files.isRegularFile(file.toPath(), LinkOption.NOFOLLOW_LINKS)) {
                // Opening a FIFO blocks: only a regular file is opened.
                throw new IOException(file.getName() + " is not a regular file");
            }
            try {
                channel = FileChannel.open(file.toPath(), options,
                        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
            } catch (UnsupportedOperationException e) {
                // No POSIX permissions on this file system: its own protection stays.
                channel = FileChannel.open(file.toPath(), options);
            }
            return new Handle(channel, channel, null);
        }

        @Override
        void syncData(FileChannel channel) throws IOException {
            channel.force(false); // fdatasync
        }

        @Override
        void syncFolder(File folder) throws IOException {
            try (FileChannel channel = FileChannel.open(folder.toPath(), StandardOpenOption.READ)) {
                channel.force(true);
            }
        }
    };

    static volatile Platform platform = DESKTOP;

    private DurableFile() {
    }

    /** Replaces {@code target} with {@code content}, durably; throws when it is not on disk. */
    static void write(File target, byte[] content) throws IOException {
        Platform p = platform;
        // Synced before the rename makes it visible: a crash leaves either
        // the old file or the whole new one.
        writeAndRename(p, target, content, true).close();
        try {
            p.syncFolder(target.getAbsoluteFile().getParentFile());
        } catch (IOException e) {
            throw new FolderNotSynced(e);
        }
    }

    /**
     * A new file given its name before its content is durable: what
     * {@link #place} made, for {@link #sync} outside the writers' lock.
     * Until sync() returns, the file may be lost to a power cut, or be
     * left with its content missing or torn (whoever reads it must check
     * it); a process that dies leaves it whole.
     */
    static final class Placed implements Closeable {
        private final Platform platform;
        private final File folder;
        private Handle handle;

        Placed(Platform platform, File folder, Handle handle) {
            this.platform = platform;
            this.folder = folder;
            this.handle = handle;
        }

        /** Makes the content and the name durable; throws when they may not be. */
        void sync() throws IOException {
            try {
                platform.syncFile(handle.writer);
            } finally {
                close();
            }
            try {
                platform.syncFolder(folder);
            } catch (IOException e) {
                throw new FolderNotSynced(e);
            }
        }

        @Override
        public void close() {
            if (handle != null) {
                try {
                    handle.close();
                } catch (IOException e) {
                    // Closed either way.
                }
                handle = null;
            }
        }
    }

    /**
     * Writes {@code content} to a temporary file beside {@code target}, a
     * name that nothing holds, and renames it to {@code target} at once;
     * the syncs are left to {@link Placed#sync}. For a target whose content
     * carries its own check: between the two, a power cut can leave the
     * name with no content or part of it.
     */
    static Placed place(File target, byte[] content) throws IOException {
        Platform p = platform;
        Handle handle = writeAndRename(p, target, content, false);
        return new Placed(p, target.getAbsoluteFile().getParentFile(), handle);
    }

    // Writes content to a new temporary file beside target and renames it
    // to target, synced first with syncFirst; without it, a target that
    // exists is refused, not replaced. Returns the file's handle, still
    // open; on failure nothing is left at the temporary name.
    private static Handle writeAndRename(Platform p, File target, byte[] content, boolean syncFirst)
            throws IOException {
        File temporary = new File(target.getAbsoluteFile().getParentFile(), target.getName() + TEMPORARY_SUFFIX);
        Handle handle = createNew(p, temporary);
        boolean renamed = false;
        try {
            ByteBuffer buffer = ByteBuffer.wrap(content);
            while (buffer.hasRemaining()) {
                handle.writer.write(buffer);
            }
            if (syncFirst) {
                p.syncFile(handle.writer);
            }
            if ((!syncFirst && target.exists()) || !temporary.renameTo(target)) {
                throw new IOException("cannot rename " + temporary.getName() + " to " + target.getName());
            }
            renamed = true;
            return handle;
        } finally {
            if (!renamed) {
                handle.close();
                temporary.delete();
            }
        }
    }

    /** The file was renamed into place, but its folder could not be synced: it counts as not written. */
    static final class FolderNotSynced extends IOException {
        private static final long serialVersionUID = 1L;

        FolderNotSynced(IOException cause) {
            super(cause.getMessage(), cause);
        }
    }

    /** At most {@code limit} octets of a regular file; null when it is not one, cannot be read, or is longer. */
    static byte[] readBounded(File file, int limit) {
        return readBounded(file, 0, limit);
    }

    /**
     * The octets of a regular file from {@code offset} on, the file being
     * at most {@code limit} long; null when it is not one, cannot be read,
     * or is longer.
     */
    static byte[] readBounded(File file, long offset, int limit) {
        if (!file.isFile() || file.length() > limit) {
            return null;
        }
        try (InputStream in = new FileInputStream(file)) {
            for (long skipped = 0; skipped < offset;) {
                long n = in.skip(offset - skipped);
                if (n <= 0) {
                    return new byte[0];
                }
                skipped += n;
            }
            ByteArrayOutputStream content = new ByteArrayOutputStream();
            byte[] chunk = new byte[4096];
            int n;
            while ((n = in.read(chunk)) > 0) {
                content.write(chunk, 0, n);
                if (content.size() > limit) {
                    return null;
                }
            }
            return content.toByteArray();
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /** Makes what was appended to an open file durable (fdatasync). */
    static void syncData(FileChannel channel) throws IOException {
        platform.syncData(channel);
    }

    /** Makes the names in a folder durable: after a file is created, renamed or deleted in it. */
    static void syncFolder(File folder) throws IOException {
        platform.syncFolder(folder);
    }

    /**
     * Creates a new regular file of mode 0600 at {@code file} for writing;
     * what sits there (a FIFO, a link, a dead writer's file) is removed first
     * and the creation tried once more. Links are never followed.
     */
    static Handle createNew(File file) throws IOException {
        return createNew(platform, file);
    }

    /** Opens an existing regular file for reading and writing, without following a link. */
    static Handle open(File file) throws IOException {
        return platform.open(file, false);
    }

    /**
     * Opens the regular file at {@code file}, or creates it (mode 0600) when
     * there is nothing at its name; never through a link.
     */
    static Handle openOrCreate(File file) throws IOException {
        Platform p = platform;
        IOException failure = null;
        for (int attempt = 0; attempt < 2; attempt++) {
            try {
                return p.open(file, false);
            } catch (IOException e) {
                failure = e;
            }
            try {
                return p.open(file, true);
            } catch (IOException e) {
                // Made by another process in between, or something that is
                // not a regular file is there: look once more.
                failure = e;
            }
        }
        throw failure;
    }

    private static Handle createNew(Platform p, File file) throws IOException {
        try {
            return p.open(file, true);
        } catch (IOException e) {
            // delete() removes a link or a FIFO itself, never what a link names.
            if (!file.delete()) {
                throw e;
            }
            return p.open(file, true);
        }
    }
}
