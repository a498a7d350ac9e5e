// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.util.Log;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * The tokens this application asked a distributor to register: the only
 * ones whose events the receiver keeps. The receiver is exported, so any
 * application can send to it; without this list a stranger could fill the
 * store with events for made-up tokens, and so have real messages refused.
 *
 * One file beside the store, "TWTK", a count, and each token as
 * DataOutput.writeUTF writes it (every Java string comes back as it was,
 * lone surrogates included), replaced as a whole
 * (temporary file, sync, rename, folder sync) under the store's lock: both
 * of the application's processes read it, which SharedPreferences does not
 * allow. It keeps the {@link #MAX_TOKENS} latest tokens.
 *
 * An application updated from a version without the list has registered
 * tokens that the list does not name yet, and its receiver may get pushes
 * for them before the application first runs again: when there is no list,
 * it is made from the tokens of the client state files (the library's INI
 * files "tidewire-NAME", key Token of section [Client]).
 */
final class RegisteredTokens {
    private static final String TAG = "Tidewire";
    static final String FILE = "tidewire-tokens";
    static final int MAX_TOKENS = 64;
    // The client state files: QSettings INI files under Qt's configuration
    // folder, whose name starts with this (a service name may hold folders).
    private static final String STATE_PREFIX = "tidewire-";
    private static final int MAX_STATE_FILES = 256;
    private static final int MAX_STATE_DEPTH = 8;
    private static final int MAX_FILE_BYTES = 64 * 1024;

    private RegisteredTokens() {
    }

    static File file(File storeDirectory) {
        return new File(storeDirectory.getAbsoluteFile().getParentFile(), FILE);
    }

    /**
     * The tokens, read under the store's lock; made from the state files in
     * {@code stateFolder} (may be null) when there is no list yet.
     */
    static Set<String> read(File storeDirectory, File stateFolder) {
        File file = file(storeDirectory);
        byte[] content = readBytes(file);
        if (content != null) {
            return parse(content);
        }
        Set<String> seeded = new LinkedHashSet<>();
        if (stateFolder != null) {
            collectStateTokens(stateFolder, 0, seeded, new int[] { 0 });
        }
        if (write(file, seeded)) {
            Log.i(TAG, "Made the list of registered tokens from " + seeded.size() + " client state file"
                    + (seeded.size() == 1 ? "" : "s"));
        }
        return seeded;
    }

    /** Adds a token the application registers, under the store's lock; false when it could not be written. */
    static boolean add(EventStore store, File stateFolder, String token) {
        if (!isUsable(token)) {
            return false;
        }
        store.lock();
        try {
            Set<String> tokens = read(store.directory(), stateFolder);
            if (tokens.contains(token)) {
                return true;
            }
            tokens.add(token);
            List<String> list = new ArrayList<>(tokens);
            Set<String> kept = new LinkedHashSet<>(list.subList(Math.max(0, list.size() - MAX_TOKENS), list.size()));
            boolean written = write(file(store.directory()), kept);
            if (!written) {
                Log.w(TAG, "Cannot write the list of registered tokens: events for the new token will be ignored");
            }
            return written;
        } finally {
            store.unlock();
        }
    }

    // A size a distributor accepts (the UnifiedPush protocol: 100 bytes), with headroom.
    private static boolean isUsable(String token) {
        return token != null && !token.isEmpty() && token.length() <= 1000;
    }

    private static final int MAGIC = 0x5457544b; // "TWTK"

    // A damaged file gives the tokens read up to the damage.
    private static Set<String> parse(byte[] content) {
        Set<String> tokens = new LinkedHashSet<>();
        try {
            DataInputStream in = new DataInputStream(new ByteArrayInputStream(content));
            if (in.readInt() != MAGIC) {
                return tokens;
            }
            int count = in.readInt();
            for (int i = 0; i < count && i < MAX_TOKENS; i++) {
                String token = in.readUTF();
                if (isUsable(token)) {
                    tokens.add(token);
                }
            }
        } catch (IOException e) {
            // Cut short.
        }
        return tokens;
    }

    private static boolean write(File file, Set<String> tokens) {
        ByteArrayOutputStream buffer = new ByteArrayOutputStream();
        try {
            DataOutputStream data = new DataOutputStream(buffer);
            data.writeInt(MAGIC);
            data.writeInt(tokens.size());
            for (String token : tokens) {
                data.writeUTF(token);
            }
            data.flush();
        } catch (IOException e) {
            return false;
        }
        File folder = file.getParentFile();
        File temporary = new File(folder, FILE + ".tmp");
        try {
            if (!folder.isDirectory() && !folder.mkdirs()) {
                return false;
            }
            try (FileOutputStream out = new FileOutputStream(temporary)) {
                out.write(buffer.toByteArray());
                out.flush();
                out.getFD().sync();
            }
            if (!temporary.renameTo(file)) {
                temporary.delete();
                return false;
            }
            DurableFile.syncFolder(folder);
            return true;
        } catch (IOException | RuntimeException e) {
            temporary.delete();
            return false;
        }
    }

    private static byte[] readBytes(File file) {
        if (!file.isFile()) {
            return null;
        }
        try (InputStream in = new FileInputStream(file)) {
            ByteArrayOutputStream content = new ByteArrayOutputStream();
            byte[] chunk = new byte[4096];
            int n;
            while ((n = in.read(chunk)) > 0 && content.size() <= MAX_FILE_BYTES) {
                content.write(chunk, 0, n);
            }
            return content.toByteArray();
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static void collectStateTokens(File folder, int depth, Set<String> tokens, int[] seen) {
        String[] names = folder.list();
        if (names == null) {
            return;
        }
        java.util.Arrays.sort(names);
        for (String name : names) {
            if (seen[0] >= MAX_STATE_FILES || (depth == 0 && !name.startsWith(STATE_PREFIX))) {
                continue;
            }
            File f = new File(folder, name);
            if (f.isDirectory()) {
                if (depth + 1 < MAX_STATE_DEPTH) {
                    collectStateTokens(f, depth + 1, tokens, seen);
                }
            } else if (f.isFile()) {
                seen[0]++;
                byte[] content = readBytes(f);
                String token = content == null ? null : stateToken(new String(content, StandardCharsets.UTF_8));
                if (isUsable(token)) {
                    tokens.add(token);
                }
            }
        }
    }

    /** The value of Token in section [Client] of a QSettings INI file; null when there is none. */
    static String stateToken(String ini) {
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
            if (equals < 0 || !line.substring(0, equals).trim().equals("Token")) {
                continue;
            }
            return iniString(line.substring(equals + 1).trim());
        }
        return null;
    }

    // QSettings quotes a value with special characters and escapes with a
    // backslash; a token the library made is a UUID and needs neither.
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
