// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Intent;
import android.util.Log;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The registration record: which tokens are the application's and which
 * distributor holds each, through the receiver and the distributor binding
 * as an application uses them, and against files that are damaged, planted
 * or written by an earlier version.
 */
public class RegistrationRecordTest {
    static final String DISTRIBUTOR = "org.example.distributor";
    static final String ENDPOINT = "https://push.example.org/ep";
    static final byte[] BODY = { 1, 2, 3 };

    public static void main(String[] args) throws Exception {
        freshInstall();
        tokensLeaveWithTheirRegistration();
        forgottenWithoutAnAnswer();
        everyCurrentTokenIsKept();
        sizesTheReaderAccepts();
        loneSurrogates();
        damagedRecord();
        earlierFiles();
        concurrentWriters();
        endpointThatCannotBeKept();
        System.exit(Check.finish("RegistrationRecordTest"));
    }

    // --- helpers ------------------------------------------------------------

    /** An application with an empty folder of its own: nothing registered yet. */
    static FakeContext freshApplication() {
        FakeContext app = new FakeContext();
        app.noBackupFilesDir = Check.temporaryFolder();
        DistributorChoice.saveDistributor(app, DISTRIBUTOR);
        return app;
    }

    static Intent event(String action, String token) {
        return new Intent(action).putExtra(Distributor.EXTRA_TOKEN, token);
    }

    static Intent message(String token, String id) {
        return event(MessageReceiver.ACTION_MESSAGE, token).putExtra("bytesMessage", BODY).putExtra("id", id);
    }

    /** The distributors the acknowledgements went to, in order; cleared. */
    static List<String> acknowledgedTo(FakeContext app) {
        List<String> to = new ArrayList<>();
        for (FakeContext.Sent s : app.sent) {
            if (Distributor.ACTION_MESSAGE_ACK.equals(s.intent.getAction())) {
                to.add(s.intent.getPackage());
            }
        }
        app.sent.clear();
        return to;
    }

    static File recordFile(FakeContext app) {
        return new File(app.getNoBackupFilesDir(), RegistrationRecord.FILE);
    }

    /** A client state file as the library writes it, in Qt's configuration folder. */
    static File stateFolder(FakeContext app, String token, String distributor, String endpoint) throws IOException {
        File files = Check.temporaryFolder();
        File settings = new File(files, "settings");
        settings.mkdirs();
        String ini = "[Client]\nToken=" + token + "\n" + (distributor == null ? "" : "Distributor=" + distributor + "\n")
                + (endpoint == null ? "" : "Endpoint=" + endpoint + "\n");
        Files.write(new File(settings, "tidewire-service").toPath(), ini.getBytes(StandardCharsets.UTF_8));
        app.filesDir = files;
        return settings;
    }

    static MessageReceiverTest.Recorder newProcess(String... claimed) {
        return MessageReceiverTest.newProcess(MessageReceiverTest.claimed(claimed));
    }

    // --- behaviour ------------------------------------------------------------

    /**
     * A new installation: nothing is recorded before the application's first
     * registration, which alone makes the distributor's answer its own.
     */
    static void freshInstall() {
        Check.row("fresh install", 34, () -> {
            FakeContext app = freshApplication();
            MessageReceiverTest.Recorder natives = newProcess("new-token");
            try {
                new Distributor(DISTRIBUTOR, app).register("new-token", "d", "");
                Check.receive("fresh install", app.receiverContext(), event(MessageReceiver.ACTION_NEW_ENDPOINT, "new-token")
                        .putExtra("endpoint", ENDPOINT).putExtra("id", "ep-1"));
                Check.equal("fresh install: the endpoint reaches the library",
                        "[newEndpoint(new-token, " + ENDPOINT + ")]", natives.calls.toString());
                Check.equal("fresh install: acknowledged to the distributor", Arrays.asList(DISTRIBUTOR),
                        acknowledgedTo(app));
            } finally {
                Library.natives = Library.NATIVE;
            }
        });
    }

    /**
     * A token leaves the record with the event that ends its registration;
     * what comes for it later is ignored and not acknowledged. A failure
     * after an endpoint leaves the registration standing.
     */
    static void tokensLeaveWithTheirRegistration() {
        Object[][] rows = {
            // name, events before the message (action, reason), whether the message is taken
            { "unregistered", new String[] { MessageReceiver.ACTION_UNREGISTERED }, false },
            { "failed before an endpoint", new String[] { MessageReceiver.ACTION_REGISTRATION_FAILED }, false },
            { "failed after an endpoint", new String[] { MessageReceiver.ACTION_NEW_ENDPOINT,
                    MessageReceiver.ACTION_REGISTRATION_FAILED }, true },
            { "an endpoint", new String[] { MessageReceiver.ACTION_NEW_ENDPOINT }, true },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final String[] actions = (String[]) r[1];
            final boolean taken = (Boolean) r[2];
            Check.row(name, 34, () -> {
                FakeContext app = freshApplication();
                newProcess();
                try {
                    new Distributor(DISTRIBUTOR, app).register("t", "d", "");
                    for (String action : actions) {
                        Check.receive(name, app.receiverContext(), event(action, "t").putExtra("endpoint", ENDPOINT));
                    }
                    app.sent.clear();
                    // A new process reads what the last one wrote.
                    newProcess();
                    Check.receive(name, app.receiverContext(), message("t", "m-1"));
                    Check.equal(name + ": the message is acknowledged", taken ? Arrays.asList(DISTRIBUTOR)
                            : new ArrayList<String>(), acknowledgedTo(app));
                } finally {
                    Library.natives = Library.NATIVE;
                }
            });
        }

        // More failed registrations than the record holds neither push the
        // live token out nor fill the record.
        Check.row("failures do not evict a live token", 34, () -> {
            FakeContext app = freshApplication();
            MessageReceiverTest.Recorder natives = newProcess();
            try {
                new Distributor("org.example.live", app).register("live", "d", "");
                Check.receive("live", app.receiverContext(), event(MessageReceiver.ACTION_NEW_ENDPOINT, "live")
                        .putExtra("endpoint", ENDPOINT));
                for (int i = 0; i <= RegistrationRecord.MAX_ENTRIES; i++) {
                    String token = "failing-" + i;
                    // A connector takes the failure, as the library would.
                    natives.claimed.add(token);
                    new Distributor(DISTRIBUTOR, app).register(token, "d", "");
                    Check.receive("failing", app.receiverContext(), event(MessageReceiver.ACTION_REGISTRATION_FAILED, token)
                            .putExtra("reason", "INTERNAL_ERROR"));
                }
                Check.isTrue("failures: a new registration is recorded",
                        MessageReceiver.registered(app, "after", DISTRIBUTOR));
                app.sent.clear();
                newProcess();
                Check.receive("live", app.receiverContext(), message("live", "m-1"));
                Check.receive("failed", app.receiverContext(), message("failing-0", "m-2"));
                Check.equal("failures: the live token's message alone is taken, acknowledged to its distributor",
                        Arrays.asList("org.example.live"), acknowledgedTo(app));
            } finally {
                Library.natives = Library.NATIVE;
            }
        });

        // Registered again with another distributor: that one holds it now.
        Check.row("moved to another distributor", 34, () -> {
            FakeContext app = freshApplication();
            newProcess();
            try {
                new Distributor("org.example.first", app).register("t", "d", "");
                new Distributor("org.example.second", app).register("t", "d", "");
                app.sent.clear();
                Check.receive("moved", app.receiverContext(), message("t", "m-1"));
                Check.equal("moved: acknowledged to the new distributor", Arrays.asList("org.example.second"),
                        acknowledgedTo(app));
            } finally {
                Library.natives = Library.NATIVE;
            }
        });
    }

    /**
     * The library forgets a token once it has sent UNREGISTER and has its
     * answer or has stopped waiting for one (many distributors never
     * answer): through the platform, as the library calls it, the token
     * leaves the record then, and what comes for it later, a late
     * UNREGISTERED included, is ignored and not acknowledged. A token that
     * is not forgotten stays.
     */
    static void forgottenWithoutAnAnswer() {
        for (final boolean forgotten : new boolean[] { true, false }) {
            final String name = forgotten ? "unregistered without an answer" : "unregistering, not yet forgotten";
            Check.row(name, 34, () -> {
                FakeContext app = freshApplication();
                newProcess("t");
                // The platform that Android's runtime gets.
                Library.platform = Library.makePlatform(Library.defaultPlatformName("Dalvik"));
                try {
                    Library.register(app, DISTRIBUTOR, "t", "d", "");
                    Check.receive(name, app.receiverContext(), event(MessageReceiver.ACTION_NEW_ENDPOINT, "t")
                            .putExtra("endpoint", ENDPOINT));
                    app.sent.clear();
                    Library.unregister(app, DISTRIBUTOR, "t");
                    Check.equal(name + ": UNREGISTER goes to the distributor", 1, app.sent.size());
                    Check.equal(name + ": UNREGISTER goes to the distributor",
                            Distributor.ACTION_UNREGISTER + " " + DISTRIBUTOR,
                            app.sent.get(0).intent.getAction() + " " + app.sent.get(0).intent.getPackage());
                    app.sent.clear();
                    if (forgotten) {
                        Library.forgetToken(app, "t");
                    }
                    Check.equal(name + ": in the record", !forgotten, RegistrationRecord.read(
                            new File(app.getNoBackupFilesDir(), MessageReceiver.STORE_FOLDER), null).contains("t"));
                    // A new process reads what the last one wrote.
                    MessageReceiverTest.Recorder natives = newProcess("t");
                    Check.receive(name, app.receiverContext(), message("t", "m-1"));
                    Check.receive(name, app.receiverContext(), event(MessageReceiver.ACTION_UNREGISTERED, "t"));
                    Check.equal(name + ": the message is acknowledged", forgotten ? new ArrayList<String>()
                            : Arrays.asList(DISTRIBUTOR), acknowledgedTo(app));
                    Check.equal(name + ": what reaches the library", forgotten ? "[]"
                            : "[message(t, [1, 2, 3], null), unregistered(t)]", natives.calls.toString());
                } finally {
                    Library.natives = Library.NATIVE;
                    Library.platform = null;
                }
            });
        }
    }

    /**
     * As many registrations as the record holds, each with its own
     * distributor: every one is kept and read back by a new process, the
     * first as the last; one more is refused rather than pushing one out.
     */
    static void everyCurrentTokenIsKept() {
        Check.row("a full record", 34, () -> {
            FakeContext app = freshApplication();
            newProcess();
            int max = RegistrationRecord.MAX_ENTRIES;
            for (int i = 0; i < max; i++) {
                Check.isTrue("a full record: registration " + i + " recorded",
                        MessageReceiver.registered(app, "token-" + i, "org.example.d" + i));
            }
            int logged = Log.lines.size();
            Check.isTrue("a full record: one more is refused",
                    !MessageReceiver.registered(app, "token-" + max, "org.example.d" + max));
            Check.equal("a full record: the refusal is logged", 1,
                    Check.logged(logged, "W/Tidewire: The application holds " + max + " registrations already"));
            newProcess();
            for (int i : new int[] { 0, 1, max - 1 }) {
                Check.equal("a full record: registration " + i + " names its own distributor", "org.example.d" + i,
                        MessageReceiver.distributorOf(app, "token-" + i));
            }
            Check.equal("a full record: the refused one is not recorded", null,
                    MessageReceiver.distributorOf(app, "token-" + max));
        });
    }

    /** Tokens and names are bounded by their encoded size, which the reader accepts in full. */
    static void sizesTheReaderAccepts() {
        Check.row("sizes", 34, () -> {
            FakeContext app = freshApplication();
            newProcess();
            // U+20AC takes three octets: 333 of them and one ASCII letter fill the bound.
            String largest = repeat('\u20ac', 333) + "a";
            String tooLarge = repeat('\u20ac', 334);
            Check.isTrue("sizes: the largest token is recorded", MessageReceiver.registered(app, largest, DISTRIBUTOR));
            Check.isTrue("sizes: a token larger by its encoding, not its length, is refused",
                    !MessageReceiver.registered(app, tooLarge, DISTRIBUTOR));
            // The record full of the largest tokens and names is read back whole.
            String name = repeat('d', RegistrationRecord.MAX_NAME_BYTES - 4);
            String prefix = repeat('\u20ac', 332);
            for (int i = 1; i < RegistrationRecord.MAX_ENTRIES; i++) {
                Check.isTrue("sizes: registration " + i + " recorded",
                        MessageReceiver.registered(app, prefix + String.format("%04d", i), name + String.format("%04d", i)));
            }
            newProcess();
            Check.equal("sizes: the first largest token is read back", DISTRIBUTOR,
                    MessageReceiver.distributorOf(app, largest));
            int last = RegistrationRecord.MAX_ENTRIES - 1;
            Check.equal("sizes: the last is read back", name + String.format("%04d", last),
                    MessageReceiver.distributorOf(app, prefix + String.format("%04d", last)));
        });
    }

    static String repeat(char c, int n) {
        char[] chars = new char[n];
        Arrays.fill(chars, c);
        return new String(chars);
    }

    /** Tokens that differ only in a lone surrogate are told apart: each acknowledgement goes to its own distributor. */
    static void loneSurrogates() {
        Check.row("lone surrogates", 34, () -> {
            FakeContext app = freshApplication();
            newProcess();
            try {
                new Distributor("org.example.high", app).register("token\ud800", "d", "");
                new Distributor("org.example.low", app).register("token\udbff", "d", "");
                newProcess();
                app.sent.clear();
                Check.receive("lone surrogates", app.receiverContext(), message("token\udbff", "m-1"));
                Check.receive("lone surrogates", app.receiverContext(), message("token\ud800", "m-2"));
                Check.equal("lone surrogates: each to its own distributor",
                        Arrays.asList("org.example.low", "org.example.high"), acknowledgedTo(app));
            } finally {
                Library.natives = Library.NATIVE;
            }
        });
    }

    /**
     * A record that cannot be read counts as missing: it is made again from
     * the client state files, once, and a later registration keeps what it
     * found.
     */
    static void damagedRecord() {
        Object[][] rows = {
            // name, what is put at the record's path
            { "empty", new byte[0] },
            { "bad magic", new byte[] { 'N', 'O', 'P', 'E', 0, 0, 0, 1, 0, 0, 0, 0 } },
            { "garbage", "\u0000\u0007garbage that is no record at all".getBytes(StandardCharsets.ISO_8859_1) },
            { "cut short", cutShort() },
            { "48 MiB in one line", null },
            { "a folder", "folder" },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final Object content = r[1];
            Check.row("damaged record: " + name, 34, () -> {
                try {
                    FakeContext app = freshApplication();
                    File state = stateFolder(app, "kept", "org.example.kept", ENDPOINT);
                    File file = recordFile(app);
                    if (content instanceof byte[]) {
                        Files.write(file.toPath(), (byte[]) content);
                    } else if ("folder".equals(content)) {
                        file.mkdirs();
                    } else {
                        try (RandomAccessFile big = new RandomAccessFile(file, "rw")) {
                            big.setLength(48L << 20);
                        }
                    }
                    Check.isTrue("state folder", state.isDirectory());
                    newProcess();
                    int logged = Log.lines.size();
                    Check.receive(name, app.receiverContext(), message("kept", "m-1"));
                    Check.receive(name, app.receiverContext(), message("kept", "m-2"));
                    Check.equal("damaged record, " + name + ": the state file's token is taken, acknowledged to its distributor",
                            Arrays.asList("org.example.kept", "org.example.kept"), acknowledgedTo(app));
                    boolean writable = !"folder".equals(content);
                    Check.equal("damaged record, " + name + ": logged once", 1, writable
                            ? Check.logged(logged, "I/Tidewire: The registration record was unreadable: made it again")
                            : Check.logged(logged, "W/Tidewire: Cannot write the registration record"));
                    if (writable) {
                        new Distributor(DISTRIBUTOR, app).register("new", "d", "");
                        newProcess();
                        Check.equal("damaged record, " + name + ": a new registration keeps the old ones",
                                "org.example.kept", MessageReceiver.distributorOf(app, "kept"));
                        Check.equal("damaged record, " + name + ": and adds its own", DISTRIBUTOR,
                                MessageReceiver.distributorOf(app, "new"));
                    }
                } catch (IOException e) {
                    throw new RuntimeException(e);
                } finally {
                    Library.natives = Library.NATIVE;
                }
            });
        }

        // A FIFO where the record's temporary file goes neither blocks the
        // registration (which holds the store's lock) nor stops it.
        Check.row("a FIFO at the temporary name", 34, () -> {
            FakeContext app = freshApplication();
            newProcess();
            File fifo = new File(app.getNoBackupFilesDir(), RegistrationRecord.FILE + DurableFile.TEMPORARY_SUFFIX);
            try {
                Process mkfifo = new ProcessBuilder("mkfifo", fifo.getPath()).inheritIO().start();
                Check.isTrue("mkfifo", mkfifo.waitFor(60, TimeUnit.SECONDS) && mkfifo.exitValue() == 0);
                final boolean[] recorded = { false };
                Thread registering = new Thread(() -> recorded[0] = MessageReceiver.registered(app, "t", DISTRIBUTOR));
                registering.setDaemon(true);
                registering.start();
                registering.join(60000);
                Check.isTrue("a FIFO at the temporary name: the registration does not block", !registering.isAlive());
                Check.isTrue("a FIFO at the temporary name: the registration is recorded", recorded[0]);
            } catch (IOException | InterruptedException e) {
                throw new RuntimeException(e);
            }
        });
    }

    static byte[] cutShort() {
        try {
            ByteArrayOutputStream buffer = new ByteArrayOutputStream();
            DataOutputStream out = new DataOutputStream(buffer);
            out.writeInt(0x54575252);
            out.writeInt(1);
            out.writeInt(2);
            out.writeUTF("kept");
            return buffer.toByteArray();
        } catch (IOException e) {
            throw new RuntimeException(e);
        }
    }

    /**
     * The two files of the earlier version are read into the record and
     * removed; a huge one is not read into memory.
     */
    static void earlierFiles() {
        Check.row("earlier files", 34, () -> {
            try {
                FakeContext app = freshApplication();
                File folder = app.getNoBackupFilesDir();
                ByteArrayOutputStream buffer = new ByteArrayOutputStream();
                DataOutputStream out = new DataOutputStream(buffer);
                out.writeInt(0x5457544b);
                out.writeInt(2);
                out.writeUTF("listed");
                out.writeUTF("both");
                Files.write(new File(folder, RegistrationRecord.OLD_TOKENS_FILE).toPath(), buffer.toByteArray());
                Files.write(new File(folder, RegistrationRecord.OLD_DISTRIBUTORS_FILE).toPath(),
                        "both\torg.example.both\n".getBytes(StandardCharsets.UTF_8));
                newProcess();
                Check.receive("earlier files", app.receiverContext(), message("both", "m-1"));
                Check.receive("earlier files", app.receiverContext(), message("listed", "m-2"));
                Check.equal("earlier files: each token kept, with its distributor where it was recorded",
                        Arrays.asList("org.example.both", DISTRIBUTOR), acknowledgedTo(app));
                Check.isTrue("earlier files: removed", !new File(folder, RegistrationRecord.OLD_TOKENS_FILE).exists()
                        && !new File(folder, RegistrationRecord.OLD_DISTRIBUTORS_FILE).exists());

                FakeContext huge = freshApplication();
                try (RandomAccessFile big = new RandomAccessFile(
                        new File(huge.getNoBackupFilesDir(), RegistrationRecord.OLD_DISTRIBUTORS_FILE), "rw")) {
                    big.setLength(48L << 20);
                }
                stateFolder(huge, "kept", "org.example.kept", null);
                newProcess();
                Check.receive("a huge earlier file", huge.receiverContext(), message("kept", "m-1"));
                Check.equal("a huge earlier file: the state file's token is taken", Arrays.asList("org.example.kept"),
                        acknowledgedTo(huge));
            } catch (IOException e) {
                throw new RuntimeException(e);
            } finally {
                Library.natives = Library.NATIVE;
            }
        });
    }

    /** Two processes registering at once: every registration is kept. */
    static void concurrentWriters() {
        Check.row("concurrent writers", 34, () -> {
            FakeContext app = freshApplication();
            final int each = 30;
            final Inbox[] processes = { new Inbox(), new Inbox() };
            Thread[] threads = new Thread[2];
            for (int p = 0; p < 2; p++) {
                final int process = p;
                threads[p] = new Thread(() -> {
                    for (int i = 0; i < each; i++) {
                        processes[process].registered("p" + process + "-" + i, "org.example.d" + process,
                                new MessageReceiver.AndroidHost(app));
                    }
                });
                threads[p].start();
            }
            try {
                for (Thread t : threads) {
                    t.join();
                }
            } catch (InterruptedException e) {
                throw new RuntimeException(e);
            }
            newProcess();
            int kept = 0;
            for (int p = 0; p < 2; p++) {
                for (int i = 0; i < each; i++) {
                    if (("org.example.d" + p).equals(MessageReceiver.distributorOf(app, "p" + p + "-" + i))) {
                        kept++;
                    }
                }
            }
            Check.equal("concurrent writers: every registration kept", 2 * each, kept);
        });
    }

    /**
     * An endpoint that the receiver cannot keep would never reach the
     * connector, which would wait for it: the registration fails instead.
     * Other events are dropped as before.
     */
    static void endpointThatCannotBeKept() {
        Object[][] rows = {
            // name, the store's folder (null: none), action, native calls
            { "no folder for the store", null, EventStore.NEW_ENDPOINT, "[registrationFailed(t, INTERNAL_ERROR)]" },
            { "the store's folder is a file", "file", EventStore.NEW_ENDPOINT, "[registrationFailed(t, INTERNAL_ERROR)]" },
            { "no folder, a message", null, EventStore.MESSAGE, "[]" },
        };
        for (Object[] r : rows) {
            final String name = (String) r[0];
            final String folder = (String) r[1];
            final int action = (Integer) r[2];
            final String calls = (String) r[3];
            Check.row(name, 34, () -> {
                File base = Check.temporaryFolder();
                final File store = new File(base, "store");
                MessageReceiverTest.Recorder natives = new MessageReceiverTest.Recorder();
                Inbox.Host host = new FolderHost(folder == null ? null : store);
                Inbox inbox = new Inbox();
                if (folder != null) {
                    Check.isTrue(name + ": recorded", inbox.registered("t", DISTRIBUTOR, host));
                    try {
                        // The store's lock file is in its folder, made by the registration.
                        Check.deleteTree(store.toPath());
                        Files.write(store.toPath(), new byte[] { 1 });
                    } catch (IOException e) {
                        throw new RuntimeException(e);
                    }
                }
                inbox.receive(new EventStore.Event(action, "t", action == EventStore.NEW_ENDPOINT ? ENDPOINT : null,
                        "id-1", action == EventStore.MESSAGE ? BODY : null, System.currentTimeMillis()), natives, host);
                Check.equal(name + ": the connector hears", calls, natives.calls.toString());
            });
        }
    }
}
