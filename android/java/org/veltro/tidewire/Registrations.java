// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Context;
import android.util.Log;

import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * Which distributor each token was registered with, so that what arrives for
 * a token is acknowledged to the distributor that holds it, also after the
 * user has chosen another one. Distributors do not say who they are when
 * they send.
 *
 * One small file in the application's no-backup storage, replaced whole
 * through a synced temporary file and a rename, so that a reader in another
 * process sees the old or the new file and never a part of one. Only
 * {@link Distributor#register} and {@link Distributor#unregister} write it,
 * in the process that registers. The oldest of more than {@link #MAX}
 * tokens are forgotten.
 */
final class Registrations {
    private static final String TAG = Distributor.TAG;
    static final String FILE_NAME = "tidewire-registrations";
    static final int MAX = 64;
    private static final Object lock = new Object();

    private Registrations() {
    }

    static void put(Context context, String token, String distributor) {
        synchronized (lock) {
            Map<String, String> all = read(context);
            all.remove(token); // the newest last
            all.put(token, distributor);
            Iterator<String> oldest = all.keySet().iterator();
            while (all.size() > MAX && oldest.hasNext()) {
                oldest.next();
                oldest.remove();
            }
            write(context, all);
        }
    }

    static void remove(Context context, String token) {
        synchronized (lock) {
            Map<String, String> all = read(context);
            if (all.remove(token) != null) {
                write(context, all);
            }
        }
    }

    /** The distributor that holds the token; null when unknown. */
    static String distributorOf(Context context, String token) {
        synchronized (lock) {
            return read(context).get(token);
        }
    }

    private static File file(Context context) {
        if (context == null) {
            return null;
        }
        Context application = context.getApplicationContext();
        File folder = (application != null ? application : context).getNoBackupFilesDir();
        return folder == null ? null : new File(folder, FILE_NAME);
    }

    // Lines of "token TAB distributor"; neither contains a tab or a line end.
    private static Map<String, String> read(Context context) {
        Map<String, String> all = new LinkedHashMap<>();
        File file = file(context);
        if (file == null || !file.exists()) {
            return all;
        }
        try (BufferedReader in = new BufferedReader(
                new InputStreamReader(new FileInputStream(file), StandardCharsets.UTF_8))) {
            String line;
            while ((line = in.readLine()) != null) {
                int tab = line.indexOf('\t');
                if (tab > 0 && tab < line.length() - 1) {
                    all.put(line.substring(0, tab), line.substring(tab + 1));
                }
            }
        } catch (IOException | RuntimeException e) {
            Log.w(TAG, "Could not read which distributor holds each registration: " + e);
        }
        return all;
    }

    private static void write(Context context, Map<String, String> all) {
        File file = file(context);
        if (file == null) {
            return;
        }
        File temporary = new File(file.getPath() + ".new");
        try {
            try (FileOutputStream out = new FileOutputStream(temporary)) {
                Writer text = new OutputStreamWriter(out, StandardCharsets.UTF_8);
                for (Map.Entry<String, String> e : all.entrySet()) {
                    if (usable(e.getKey()) && usable(e.getValue())) {
                        text.write(e.getKey() + "\t" + e.getValue() + "\n");
                    }
                }
                text.flush();
                out.getFD().sync();
            }
            if (!temporary.renameTo(file)) {
                throw new IOException("cannot rename " + temporary);
            }
        } catch (IOException | RuntimeException e) {
            temporary.delete();
            Log.w(TAG, "Could not record which distributor holds a registration: " + e);
        }
    }

    private static boolean usable(String s) {
        return s != null && !s.isEmpty() && s.indexOf('\t') < 0 && s.indexOf('\n') < 0 && s.indexOf('\r') < 0;
    }
}
