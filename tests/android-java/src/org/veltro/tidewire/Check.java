// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.app.PendingIntent;
import android.content.Context;
import android.content.Intent;
import android.os.Build;
import android.os.Bundle;
import android.util.Log;

import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.stream.Stream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.TreeSet;

/** Counts checks, reports failures with the row they belong to, describes intents. */
final class Check {
    private static int passed;
    private static int failed;

    private Check() {
    }

    static void equal(String what, Object expected, Object actual) {
        if (Objects.equals(expected, actual)) {
            passed++;
        } else {
            failed++;
            System.out.println("FAIL " + what + "\n  expected: " + expected + "\n  actual:   " + actual);
        }
    }

    static void isTrue(String what, boolean condition) {
        equal(what, true, condition);
    }

    /** Runs one row; whatever it throws is a failure of that row. */
    static void row(String name, int sdk, Runnable body) {
        Build.VERSION.SDK_INT = sdk;
        try {
            body.run();
        } catch (Throwable t) {
            failed++;
            System.out.println("FAIL " + name + " (API " + sdk + "): threw " + t);
            t.printStackTrace(System.out);
        } finally {
            Build.VERSION.SDK_INT = 21;
        }
    }

    /** No log line may carry a credential or message content. */
    static void logContainsNone(String what, String... secrets) {
        List<String> leaks = new ArrayList<>();
        for (String line : Log.lines) {
            for (String secret : secrets) {
                if (line.contains(secret)) {
                    leaks.add(line);
                }
            }
        }
        equal(what, new ArrayList<String>(), leaks);
    }

    /** How many log lines from index {@code from} on start with {@code prefix}. */
    static int logged(int from, String prefix) {
        int n = 0;
        for (String line : Log.lines.subList(from, Log.lines.size())) {
            if (line.startsWith(prefix)) {
                n++;
            }
        }
        return n;
    }

    private static File temporaryRoot;

    /** A new empty folder, deleted with the others when the JVM ends. */
    static synchronized File temporaryFolder() {
        try {
            if (temporaryRoot == null) {
                temporaryRoot = Files.createTempDirectory("tidewire-java-tests").toFile();
                final Path root = temporaryRoot.toPath();
                Runtime.getRuntime().addShutdownHook(new Thread(() -> deleteTree(root)));
            }
            return Files.createTempDirectory(temporaryRoot.toPath(), "folder").toFile();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static void deleteTree(Path root) {
        try (Stream<Path> paths = Files.walk(root)) {
            paths.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        } catch (IOException e) {
            // Left for the system's cleaning of temporary files.
        }
    }

    /**
     * Delivers an intent as Android does, failing the check when onReceive
     * takes as long as the 10 s after which Android reports the
     * application as not responding.
     */
    static void receive(String what, Context context, Intent intent) {
        long started = System.nanoTime();
        new MessageReceiver().onReceive(context, intent);
        long millis = (System.nanoTime() - started) / 1000000;
        if (millis >= 10000) {
            equal(what + ": onReceive returned within 10 s", "< 10000 ms", millis + " ms");
        }
    }

    static int finish(String suite) {
        System.out.println(suite + ": " + passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }

    /** "package action key=value ..." with the extras in key order. */
    @SuppressWarnings("deprecation")
    static String describe(Intent intent) {
        StringBuilder s = new StringBuilder();
        s.append(intent.getPackage()).append(' ').append(intent.getAction());
        Bundle extras = intent.getExtras();
        if (extras != null) {
            for (String key : new TreeSet<>(extras.keySet())) {
                s.append(' ').append(key).append('=').append(value(extras.get(key)));
            }
        }
        return s.toString();
    }

    static String value(Object v) {
        if (v instanceof String[]) {
            return Arrays.toString((String[]) v);
        }
        if (v instanceof byte[]) {
            return "bytes:" + new String((byte[]) v, StandardCharsets.UTF_8);
        }
        if (v instanceof PendingIntent) {
            PendingIntent pi = (PendingIntent) v;
            return "PendingIntent(" + pi.getCreatorPackage() + "->" + pi.peekIntent().getPackage()
                    + (pi.isImmutable() ? ",immutable" : "") + ")";
        }
        return String.valueOf(v);
    }
}
