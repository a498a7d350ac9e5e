// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.util.Log;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Set;

/**
 * The application's registrations: which tokens are its own, and which
 * distributor holds each. The receiver is exported, so any application can
 * send to it: only events for these tokens are kept, and a message is
 * acknowledged to the distributor that holds its token (distributors do not
 * say who they are when they send).
 *
 * A token enters when the application asks a distributor to register it,
 * and leaves when it is unregistered (UNREGISTERED arrives, or the library
 * forgets the token, answered or not), when its registration fails before
 * it ever had an endpoint (a failure after one leaves the registration
 * standing), or when it is registered with another distributor (it then
 * names that one). Nothing else pushes a token out.
 *
 * One file beside the store, read by both of the application's processes
 * and written only under the store's lock, whole or not at all
 * ({@link DurableFile}): "TWRR", a version, a count, and for each
 * registration its token and distributor as DataOutput.writeUTF writes them
 * (every Java string comes back as it was, lone surrogates included) and a
 * flag for "had an endpoint". A token or a distributor name may take
 * {@link #MAX_NAME_BYTES} octets so encoded, and there are at most
 * {@link #MAX_ENTRIES}: the reader accepts exactly what the writer writes,
 * and nothing larger is read into memory.
 *
 * A record that is missing or cannot be read (damaged, cut short, not a
 * file) is made again from the library's client state files (INI files
 * "tidewire-NAME" under Qt's configuration folder, keys Token, Distributor
 * and Endpoint of section [Client]) and from the two files that earlier
 * versions kept, which are removed once the record is written.
 */
final class RegistrationRecord {
    private static final String TAG = Library.TAG;
    static final String FILE = "tidewire-registrations.record";
    /** Files of earlier versions: the list of tokens and the text file of distributors. */
    static final String OLD_TOKENS_FILE = "tidewire-tokens";
    static final String OLD_DISTRIBUTORS_FILE = "tidewire-registrations";

    static final int MAX_ENTRIES = 256;
    /** The largest token or distributor name, in octets of modified UTF-8 (DataOutput.writeUTF). */
    static final int MAX_NAME_BYTES = 1000;
    private static final int MAGIC = 0x54575252; // "TWRR"
    private static final int VERSION = 1;
    private static final int MAX_FILE_BYTES = 12 + MAX_ENTRIES * (2 + MAX_NAME_BYTES + 2 + MAX_NAME_BYTES + 1);

    // The client state files: a service name may hold folders.
    private static final String STATE_PREFIX = "tidewire-";
    private static final int MAX_STATE_FILES = 256;
    private static final int MAX_STATE_DEPTH = 8;
    private static final int MAX_STATE_FILE_BYTES = 64 * 1024;
    private static final int OLD_MAGIC = 0x5457544b; // "TWTK"

    /** One registration. */
    static final class Entry {
        /** The distributor's package name; null when unknown (a state file from before it was recorded). */
        final String distributor;
        /** Whether the distributor gave the token an endpoint. */
        final boolean endpoint;

        Entry(String distributor, boolean endpoint) {
            this.distributor = distributor;
            this.endpoint = endpoint;
        }
    }

    // Warnings given once per file, not once per event.
    private static final Set<String> told = new HashSet<>();

    private final File file;
    private final Map<String, Entry> entries;

    private RegistrationRecord(File file, Map<String, Entry> entries) {
        this.file = file;
        this.entries = entries;
    }

    static File file(File storeDirectory) {
        return new File(storeDirectory.getAbsoluteFile().getParentFile(), FILE);
    }

    /**
     * The record beside {@code storeDirectory}, read under the store's lock;
     * made again, and written, when it is missing or unreadable.
     * {@code stateFolder} may be null.
     */
    static RegistrationRecord read(File storeDirectory, File stateFolder) {
        File file = file(storeDirectory);
        Map<String, Entry> entries = parse(DurableFile.readBounded(file, MAX_FILE_BYTES));
        if (entries != null) {
            return new RegistrationRecord(file, entries);
        }
        boolean missing = !file.exists();
        entries = new LinkedHashMap<>();
        File folder = file.getParentFile();
        readOldFiles(folder, entries);
        if (stateFolder != null) {
            collectStateFiles(stateFolder, 0, entries, new int[] { 0 });
        }
        RegistrationRecord record = new RegistrationRecord(file, entries);
        if (record.write()) {
            new File(folder, OLD_TOKENS_FILE).delete();
            new File(folder, OLD_DISTRIBUTORS_FILE).delete();
            Log.i(TAG, (missing ? "Made the registration record from " : "The registration record was unreadable: made it again from ")
                    + entries.size() + " registration" + (entries.size() == 1 ? "" : "s")
                    + " of the client state files");
        }
        return record;
    }

    boolean contains(String token) {
        return entries.containsKey(token);
    }

    /** The distributor that holds the token; null when unknown. */
    String distributorOf(String token) {
        Entry entry = entries.get(token);
        return entry == null ? null : entry.distributor;
    }

    boolean hasEndpoint(String token) {
        Entry entry = entries.get(token);
        return entry != null && entry.endpoint;
    }

    int size() {
        return entries.size();
    }

    /**
     * Records that {@code distributor} is asked to register {@code token}
     * (another distributor that held it no longer does); false, logged, when
     * it cannot be recorded.
     */
    boolean put(String token, String distributor) {
        if (!fits(token) || (distributor != null && !fits(distributor))) {
            Log.w(TAG, "Not registering a token or distributor name longer than " + MAX_NAME_BYTES + " octets");
            return false;
        }
        Entry old = entries.get(token);
        if (old != null && same(old.distributor, distributor)) {
            return true;
        }
        if (old == null && entries.size() >= MAX_ENTRIES) {
            Log.w(TAG, "The application holds " + MAX_ENTRIES + " registrations already: not registering another");
            return false;
        }
        // The same token with another distributor starts without an endpoint.
        entries.put(token, new Entry(distributor, false));
        if (!write()) {
            restore(token, old);
            return false;
        }
        return true;
    }

    /** The distributor gave the token an endpoint; false when it cannot be recorded. */
    boolean markEndpoint(String token) {
        Entry old = entries.get(token);
        if (old == null || old.endpoint) {
            return true;
        }
        entries.put(token, new Entry(old.distributor, true));
        if (!write()) {
            restore(token, old);
            return false;
        }
        return true;
    }

    /** The token is no longer registered: its events are ignored from now on. */
    boolean remove(String token) {
        Entry old = entries.remove(token);
        if (old == null) {
            return true;
        }
        if (!write()) {
            restore(token, old);
            return false;
        }
        return true;
    }

    /** Whether the token or name fits in the record: what the writer writes, the reader accepts. */
    static boolean fits(String s) {
        return s != null && !s.isEmpty() && encodedLength(s) <= MAX_NAME_BYTES;
    }

    // DataOutput.writeUTF's length: modified UTF-8.
    private static int encodedLength(String s) {
        int length = 0;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            length += c >= 0x0001 && c <= 0x007f ? 1 : c <= 0x07ff ? 2 : 3;
        }
        return length;
    }

    private static boolean same(String a, String b) {
        return a == null ? b == null : a.equals(b);
    }

    private void restore(String token, Entry old) {
        if (old == null) {
            entries.remove(token);
        } else {
            entries.put(token, old);
        }
    }

    private boolean write() {
        ByteArrayOutputStream buffer = new ByteArrayOutputStream();
        try {
            DataOutputStream data = new DataOutputStream(buffer);
            data.writeInt(MAGIC);
            data.writeInt(VERSION);
            data.writeInt(entries.size());
            for (Map.Entry<String, Entry> e : entries.entrySet()) {
                data.writeUTF(e.getKey());
                data.writeUTF(e.getValue().distributor == null ? "" : e.getValue().distributor);
                data.writeByte(e.getValue().endpoint ? 1 : 0);
            }
            data.flush();
            File folder = file.getParentFile();
            if (!folder.isDirectory() && !folder.mkdirs()) {
                throw new IOException("no folder " + folder);
            }
            DurableFile.write(file, buffer.toByteArray());
            synchronized (told) {
                told.remove(file.getPath());
            }
            return true;
        } catch (IOException | RuntimeException e) {
            boolean first;
            synchronized (told) {
                first = told.add(file.getPath());
            }
            if (first) {
                Log.w(TAG, "Cannot write the registration record: " + e);
            }
            return false;
        }
    }

    // Null for a record that is missing or damaged in any way.
    private static Map<String, Entry> parse(byte[] content) {
        if (content == null) {
            return null;
        }
        try {
            DataInputStream in = new DataInputStream(new ByteArrayInputStream(content));
            if (in.readInt() != MAGIC || in.readInt() != VERSION) {
                return null;
            }
            int count = in.readInt();
            if (count < 0 || count > MAX_ENTRIES) {
                return null;
            }
            Map<String, Entry> entries = new LinkedHashMap<>();
            for (int i = 0; i < count; i++) {
                String token = in.readUTF();
                String distributor = in.readUTF();
                int flags = in.readUnsignedByte();
                if (!fits(token) || (!distributor.isEmpty() && !fits(distributor)) || flags > 1
                        || entries.containsKey(token)) {
                    return null;
                }
                entries.put(token, new Entry(distributor.isEmpty() ? null : distributor, flags == 1));
            }
            return in.read() < 0 ? entries : null;
        } catch (IOException e) {
            return null;
        }
    }


    // What earlier versions kept: what is readable of them counts.
    private static void readOldFiles(File folder, Map<String, Entry> entries) {
        byte[] tokens = DurableFile.readBounded(new File(folder, OLD_TOKENS_FILE), 64 * 1024);
        if (tokens != null) {
            try {
                DataInputStream in = new DataInputStream(new ByteArrayInputStream(tokens));
                if (in.readInt() == OLD_MAGIC) {
                    int count = in.readInt();
                    for (int i = 0; i < count && entries.size() < MAX_ENTRIES; i++) {
                        add(entries, in.readUTF(), null, false);
                    }
                }
            } catch (IOException e) {
                // Cut short: the tokens before the damage count.
            }
        }
        byte[] text = DurableFile.readBounded(new File(folder, OLD_DISTRIBUTORS_FILE), 256 * 1024);
        if (text != null) {
            // Lines of "token TAB distributor".
            for (String line : new String(text, StandardCharsets.UTF_8).split("\n")) {
                int tab = line.indexOf('\t');
                if (tab > 0 && tab < line.length() - 1) {
                    add(entries, line.substring(0, tab), line.substring(tab + 1), false);
                }
            }
        }
    }

    // Adds or completes a registration found while making the record again.
    private static void add(Map<String, Entry> entries, String token, String distributor, boolean endpoint) {
        if (!fits(token) || (distributor != null && !fits(distributor))) {
            return;
        }
        Entry old = entries.get(token);
        if (old == null && entries.size() >= MAX_ENTRIES) {
            return;
        }
        String holder = distributor != null ? distributor : old == null ? null : old.distributor;
        entries.put(token, new Entry(holder, endpoint || (old != null && old.endpoint)));
    }

    private static void collectStateFiles(File folder, int depth, Map<String, Entry> entries, int[] seen) {
        String[] names = folder.list();
        if (names == null) {
            return;
        }
        Arrays.sort(names);
        for (String name : names) {
            if (seen[0] >= MAX_STATE_FILES || (depth == 0 && !name.startsWith(STATE_PREFIX))) {
                continue;
            }
            File f = new File(folder, name);
            if (f.isDirectory()) {
                if (depth + 1 < MAX_STATE_DEPTH) {
                    collectStateFiles(f, depth + 1, entries, seen);
                }
            } else if (f.isFile()) {
                seen[0]++;
                byte[] content = DurableFile.readBounded(f, MAX_STATE_FILE_BYTES);
                if (content == null) {
                    continue;
                }
                String ini = new String(content, StandardCharsets.UTF_8);
                String token = stateValue(ini, "Token");
                String endpoint = stateValue(ini, "Endpoint");
                if (token != null) {
                    add(entries, token, stateValue(ini, "Distributor"), endpoint != null && !endpoint.isEmpty());
                }
            }
        }
    }

    /** The value of {@code key} in section [Client] of a QSettings INI file; null when there is none. */
    static String stateValue(String ini, String key) {
        boolean inClient = false;
        for (String raw : ini.split("\n")) {
            String line = raw.trim();
            if (line.startsWith("[")) {
                inClient = line.equals("[Client]");
                continue;
            }
            if (!inClient) {
                continue;
            }
            int equals = line.indexOf('=');
            if (equals < 0 || !line.substring(0, equals).trim().equals(key)) {
                continue;
            }
            return iniString(line.substring(equals + 1).trim());
        }
        return null;
    }

    // QSettings quotes a value with special characters and escapes with a
    // backslash; the tokens and package names the library writes need
    // neither.
    private static String iniString(String value) {
        if (value.length() >= 2 && value.startsWith("\"") && value.endsWith("\"")) {
            value = value.substring(1, value.length() - 1);
        }
        if (value.startsWith("@")) {
            // "@@" stands for "@"; "@Type(...)" is not a string.
            return value.startsWith("@@") ? value.substring(1) : null;
        }
        return value.indexOf('\\') >= 0 ? null : value;
    }
}
