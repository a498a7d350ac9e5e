// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Context;

import java.io.File;
import java.io.IOException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Set;

/**
 * Where the loopback push service hands what it sends to the library, as a
 * distributor's broadcasts reach the MessageReceiver of an Android
 * application, with the same decisions: every event for a token that the
 * library registered is kept in the event store first, and a kept message
 * is acknowledged to the service at once; then a connector that claims the
 * token takes it from there, in order (at once when it lives, or later,
 * when the program has run the library's JNI_OnLoad and made it).
 *
 * The events are kept in the folder named by the system property
 * tidewire.loopback.store (which must be this user's own folder with mode
 * 0700, and is made so when it is not there), or else in a temporary
 * folder that is deleted when the JVM ends: the service keeps no
 * registration across runs, so neither does the store. Without a folder,
 * nothing is kept, and the service answers such messages 503.
 *
 * The library's JNI_OnLoad registers the natives of {@link Library}; they
 * throw UnsatisfiedLinkError before that.
 */
public final class MessageReceiver {
    static final String STORE_PROPERTY = "tidewire.loopback.store";

    private MessageReceiver() {
    }

    /**
     * Set on the service's thread while it passes a message on: whether the
     * library has it, that is, whether it was kept in the store (and so
     * acknowledged).
     */
    private static final ThreadLocal<boolean[]> taken = new ThreadLocal<>();

    private static void markTaken() {
        boolean[] flag = taken.get();
        if (flag != null) {
            flag[0] = true;
        }
    }

    private static final Inbox inbox = new Inbox();
    private static final Host HOST = new Host();

    /** The desktop's part: a folder, and acknowledgements to the service; no application to wake. */
    private static final class Host implements Inbox.Host {
        private File folder;
        private boolean toldNotLoaded;

        @Override
        public synchronized File storeDirectory() {
            if (folder == null) {
                String configured = System.getProperty(STORE_PROPERTY, "");
                try {
                    folder = configured.isEmpty() ? temporaryFolder() : ownFolder(configured);
                } catch (IOException e) {
                    log("no folder to keep events in: " + e);
                }
            }
            return folder;
        }

        // To the distributor that holds the token, as on a device.
        @Override
        public File stateFolder() {
            return null; // the service keeps no registration across runs
        }

        @Override
        public void acknowledge(String token, String id, String distributor) {
            markTaken();
            String holder = distributor != null ? distributor : LoopbackPushService.holderOf(token);
            new Distributor(holder != null ? holder : Distributor.NAME, null).acknowledge(token, id);
        }

        // The program that made the JVM loads the library itself.
        synchronized void tellNotLoaded() {
            if (!toldNotLoaded) {
                toldNotLoaded = true;
                log("the library's native methods are not registered yet (its JNI_OnLoad has not run):"
                        + " keeping what arrives until a connector takes it");
            }
        }
    }

    /**
     * The configured store folder, made with mode 0700 if it is not there;
     * refused unless it is a folder (not a link to one) of this user with
     * mode 0700: another user who can write to it, or who planted a link
     * there, could have events written where they choose or read them.
     */
    static File ownFolder(String configured) throws IOException {
        Path path = Paths.get(configured).toAbsolutePath();
        Set<PosixFilePermission> ownerOnly = PosixFilePermissions.fromString("rwx------");
        if (!Files.exists(path, LinkOption.NOFOLLOW_LINKS)) {
            try {
                Files.createDirectories(path.getParent());
                Files.createDirectory(path, PosixFilePermissions.asFileAttribute(ownerOnly));
            } catch (FileAlreadyExistsException e) {
                // Made meanwhile: judged below like any other.
            }
        }
        PosixFileAttributes attributes =
                Files.readAttributes(path, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (attributes.isSymbolicLink() || !attributes.isDirectory()) {
            throw new IOException(STORE_PROPERTY + " " + path + " is not a folder");
        }
        Object uid = Files.getAttribute(path, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        if (!uid.equals(ownUid())) {
            throw new IOException(STORE_PROPERTY + " " + path + " belongs to another user");
        }
        if (!attributes.permissions().equals(ownerOnly)) {
            throw new IOException(STORE_PROPERTY + " " + path + " has mode "
                    + PosixFilePermissions.toString(attributes.permissions())
                    + ", not rwx------");
        }
        return path.toFile();
    }

    /** This process's user id, as the file system records it. */
    private static Object ownUid() throws IOException {
        Path probe = Files.createTempFile("tidewire-loopback-uid-", null);
        try {
            return Files.getAttribute(probe, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        } finally {
            Files.deleteIfExists(probe);
        }
    }

    // Only for this JVM: deleted, with what it still holds, when the JVM ends.
    private static File temporaryFolder() throws IOException {
        final File folder = Files.createTempDirectory("tidewire-loopback-events-").toFile();
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            File[] files = folder.listFiles();
            if (files != null) {
                for (File f : files) {
                    f.delete();
                }
            }
            folder.delete();
        }, "tidewire-loopback-store-cleanup"));
        return folder;
    }

    static void onNewEndpoint(String token, String endpoint) {
        receive(EventStore.NEW_ENDPOINT, token, endpoint, null, null);
    }

    static void onRegistrationFailed(String token, String reason) {
        receive(EventStore.REGISTRATION_FAILED, token, reason, null, null);
    }

    static void onUnregistered(String token) {
        receive(EventStore.UNREGISTERED, token, null, null, null);
    }

    /** Whether the library has the message: kept in the store for a connector. */
    static boolean onMessage(String token, byte[] body, String messageId) {
        boolean[] flag = {false};
        taken.set(flag);
        try {
            receive(EventStore.MESSAGE, token, null, messageId, body);
        } finally {
            taken.remove();
        }
        return flag[0];
    }

    private static void receive(int action, String token, String text, String id, byte[] bytes) {
        if (token == null || token.isEmpty()) {
            log("an answer without a token is not passed on");
            return;
        }
        Inbox.Receipt receipt = inbox.receive(new EventStore.Event(action, token, text, id, bytes,
                System.currentTimeMillis()), Library.natives, HOST);
        if (receipt != null) {
            try {
                Library.natives.claims(token);
            } catch (UnsatisfiedLinkError e) {
                HOST.tellNotLoaded();
            }
        }
    }

    /** A token the library asks the service to register: its events are kept from now on. */
    static void registered(String token, String distributor) {
        inbox.registered(token, distributor, HOST);
    }

    /**
     * Delivers the events kept for {@code token} through the natives, in
     * order. The library calls this on the thread of a connector that has
     * just claimed the token.
     */
    public static void deliverStored(Context context, String token) {
        deliverStored(context, token, false);
    }

    /** The same; only messages with {@code messagesOnly}, as a wake process delivers. */
    public static void deliverStored(Context context, String token, boolean messagesOnly) {
        try {
            inbox.deliverStored(token, messagesOnly, Library.natives, HOST);
        } catch (RuntimeException | LinkageError e) {
            log("could not deliver kept events: " + e);
        }
    }

    /** The events kept for a token, oldest first, for tests. */
    static List<EventStore.Event> stored(String token) {
        return inbox.peek(token, HOST);
    }

    private static void log(String text) {
        System.err.println("tidewire-loopback: " + text);
    }
}
