// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import android.content.Intent;
import android.os.Build;
import android.util.Log;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * An application on a device of one API level, for a test program that runs
 * the native library in the same JVM (tst_storedevents): broadcasts reach
 * the real MessageReceiver through the receiver's Context, on the calling
 * thread or on a thread of their own, as Android's main thread is one.
 */
public final class Scene {
    private static FakeContext app;

    private Scene() {
    }

    /**
     * The application in the background, its store in {@code storeFolder},
     * Qt's configuration folder in {@code filesFolder}/settings, its wake
     * service declared.
     */
    public static void start(String storeFolder, String filesFolder, int sdk) {
        Build.VERSION.SDK_INT = sdk;
        app = new FakeContext();
        app.noBackupFilesDir = new File(storeFolder);
        app.filesDir = new File(filesFolder);
        DistributorChoice.saveDistributor(app, "org.example.distributor");
        app.services.add(WakeUp.SERVICE);
        // The platform Android's runtime gets, made as there: by name.
        Library.platform = Library.makePlatform(Library.defaultPlatformName("Dalvik"));
    }

    /** The application asks a distributor to register {@code token}. */
    public static void register(String token) {
        MessageReceiver.registered(app, token, null);
    }

    static Intent intent(String action, String token, String text, byte[] bytes, String id) {
        Intent intent = new Intent("org.unifiedpush.android.connector." + action).putExtra("token", token);
        if (text != null) {
            intent.putExtra(action.equals("NEW_ENDPOINT") ? "endpoint" : "reason", text);
        }
        if (bytes != null) {
            intent.putExtra("bytesMessage", bytes);
        }
        if (id != null) {
            intent.putExtra("id", id);
        }
        return intent;
    }

    /** A broadcast from the distributor, received on the calling thread; Android allows it 10 s. */
    public static void receive(String action, String token, String text, byte[] bytes, String id) {
        long started = System.nanoTime();
        new MessageReceiver().onReceive(app.receiverContext(), intent(action, token, text, bytes, id));
        if (System.nanoTime() - started >= 10_000_000_000L) {
            throw new AssertionError("onReceive took 10 s or more: the application would not be responding");
        }
    }

    /** The same on a new thread, joined. */
    public static void receiveOnThread(final String action, final String token, final String text,
            final byte[] bytes, final String id) throws InterruptedException {
        final Throwable[] failure = new Throwable[1];
        Thread thread = new Thread(() -> {
            try {
                receive(action, token, text, bytes, id);
            } catch (Throwable t) {
                failure[0] = t;
            }
        }, "android-main");
        thread.start();
        thread.join();
        if (failure[0] != null) {
            throw new AssertionError(failure[0]);
        }
    }

    private static Thread stream;
    private static volatile Throwable streamFailure;

    /**
     * Messages "0", "1", ... for {@code token}, one after the other from a
     * thread of their own, as a busy distributor sends them.
     */
    public static void startStream(final String token, final int count) {
        streamFailure = null;
        stream = new Thread(() -> {
            try {
                for (int i = 0; i < count; i++) {
                    receive("MESSAGE", token, null, Integer.toString(i).getBytes(StandardCharsets.UTF_8), null);
                    Thread.sleep(1);
                }
            } catch (Throwable t) {
                streamFailure = t;
            }
        }, "android-main-stream");
        stream.start();
    }

    public static void joinStream() throws InterruptedException {
        stream.join();
        if (streamFailure != null) {
            throw new AssertionError(streamFailure);
        }
    }

    /** "token id" of every MESSAGE_ACK sent. */
    public static String[] acknowledgements() {
        List<String> acks = new ArrayList<>();
        for (FakeContext.Sent s : app.sent) {
            acks.add(s.intent.getStringExtra("token") + " " + s.intent.getStringExtra("id"));
        }
        return acks.toArray(new String[0]);
    }

    public static String[] serviceCalls() {
        return app.serviceCalls.toArray(new String[0]);
    }

    /** Events in the store, as a process that starts now reads it. */
    public static int stored() {
        return FolderHost.stored(new File(app.noBackupFilesDir, MessageReceiver.STORE_FOLDER));
    }

    /** Lines logged since the last call that start with {@code prefix}. */
    private static int logged;

    public static String[] takeLog(String prefix) {
        List<String> lines = new ArrayList<>();
        synchronized (Log.class) {
            for (String line : Log.lines.subList(logged, Log.lines.size())) {
                if (line.startsWith(prefix)) {
                    lines.add(line);
                }
            }
            logged = Log.lines.size();
        }
        return lines.toArray(new String[0]);
    }
}
