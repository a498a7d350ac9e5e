// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.TimeUnit;

/**
 * Two applications' processes on one store, as the main process and the
 * wake process share it: a writer ({@link EventStoreWriter}) stores
 * messages while two consumers ({@link EventStoreConsumer}) take them, each
 * a JVM of its own, and every cycle one of the three is killed with SIGKILL
 * at a random moment, then the others.
 *
 * After the last cycle a consumer drains the store. Every message whose
 * storing was acknowledged is delivered; none is delivered twice, but the
 * one whose handler ran in a consumer that was killed before it could
 * delete it (at least once); no message is delivered by both consumers
 * while they live.
 *
 * Arguments: [--cycles=N] [--seed=N]; the suite runs 8 cycles.
 */
public final class StoreProcessesTest {
    private StoreProcessesTest() {
    }

    static Process start(Class<?> main, String... args) throws IOException {
        String jvm = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        List<String> command = new ArrayList<>(java.util.Arrays.asList(jvm, "-XX:TieredStopAtLevel=1",
                "-XX:+UseSerialGC", "-XX:-UsePerfData", "-Xmx32m", "-cp", System.getProperty("java.class.path"),
                main.getName()));
        command.addAll(java.util.Arrays.asList(args));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.redirectError(ProcessBuilder.Redirect.INHERIT);
        return builder.start();
    }

    /** One process and what it printed. */
    static final class Child {
        final String name;
        final Process process;
        final BufferedReader out;
        final List<String> lines = new ArrayList<>();
        boolean killed;

        Child(String name, Process process) throws IOException {
            this.name = name;
            this.process = process;
            this.out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.US_ASCII));
            String first = out.readLine();
            if (!"ready".equals(first)) {
                throw new IOException(name + " did not start: " + first);
            }
        }

        void kill() throws Exception {
            process.toHandle().destroyForcibly();
            process.waitFor(10, TimeUnit.SECONDS);
            killed = true;
            for (String line; (line = out.readLine()) != null;) {
                lines.add(line);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int cycles = 8;
        long seed = 0x2b0c355e5L;
        for (String a : args) {
            if (a.startsWith("--cycles=")) {
                cycles = Integer.parseInt(a.substring(9));
            } else if (a.startsWith("--seed=")) {
                seed = Long.decode(a.substring(7));
            } else {
                throw new IllegalArgumentException("unknown argument " + a);
            }
        }
        Random random = new Random(seed);
        File root = Check.temporaryFolder();
        List<Long> acknowledged = new ArrayList<>();
        Map<Long, List<String>> deliveries = new HashMap<>(); // id -> "consumer c.k (last|not last)"
        List<String> problems = new ArrayList<>();
        long nextId = 1;
        for (int cycle = 1; cycle <= cycles; cycle++) {
            Child writer = new Child("writer", start(EventStoreWriter.class, root.getPath()));
            Child[] consumers = { new Child("consumer " + cycle + ".1", start(EventStoreConsumer.class, root.getPath())),
                                  new Child("consumer " + cycle + ".2", start(EventStoreConsumer.class, root.getPath())) };
            OutputStream in = writer.process.getOutputStream();
            in.write((nextId + "\n").getBytes(StandardCharsets.US_ASCII));
            in.flush();
            Thread.sleep(50 + random.nextInt(400));
            List<Child> all = new ArrayList<>(java.util.Arrays.asList(writer, consumers[0], consumers[1]));
            // One first, at a random moment; the others a little later.
            Child first = all.remove(random.nextInt(all.size()));
            first.kill();
            Thread.sleep(random.nextInt(150));
            for (Child c : all) {
                c.kill();
            }
            for (String line : writer.lines) {
                if (line.matches("[0-9]+")) {
                    acknowledged.add(Long.parseLong(line));
                    nextId = Long.parseLong(line) + 2; // the one in flight may be stored too
                } else {
                    problems.add("cycle " + cycle + ": the writer said " + line);
                }
            }
            for (Child c : consumers) {
                for (int i = 0; i < c.lines.size(); i++) {
                    String line = c.lines.get(i);
                    if (!line.matches("[0-9]+")) {
                        problems.add(c.name + " delivered " + line);
                        continue;
                    }
                    deliveries.computeIfAbsent(Long.parseLong(line), k -> new ArrayList<>())
                            .add(c.name + (i == c.lines.size() - 1 ? " (its last)" : ""));
                }
            }
        }
        Child drain = new Child("drain", start(EventStoreConsumer.class, root.getPath(), "--drain"));
        drain.process.waitFor(60, TimeUnit.SECONDS);
        drain.kill();
        for (String line : drain.lines) {
            if (line.matches("[0-9]+")) {
                deliveries.computeIfAbsent(Long.parseLong(line), k -> new ArrayList<>()).add("drain");
            } else {
                problems.add("drain delivered " + line);
            }
        }
        for (long id : acknowledged) {
            if (!deliveries.containsKey(id)) {
                problems.add("acknowledged, never delivered: " + id);
            }
        }
        int repeated = 0;
        for (Map.Entry<Long, List<String>> e : deliveries.entrySet()) {
            List<String> by = e.getValue();
            if (by.size() == 1) {
                continue;
            }
            // Only a consumer killed right after the handler and before the
            // delete leaves a message for another one.
            int lastOfKilled = 0;
            for (String who : by) {
                if (who.endsWith("(its last)")) {
                    lastOfKilled++;
                }
            }
            if (by.size() - lastOfKilled > 1) {
                problems.add("delivered " + by.size() + " times: " + e.getKey() + " by " + by);
            } else {
                repeated++;
            }
        }
        Check.equal("messages stored and delivered by two consumers and a writer, killed " + cycles + " times",
                "[]", problems.toString());
        Check.isTrue("messages were stored", acknowledged.size() > cycles);
        String[] left = new File(root, MessageReceiver.STORE_FOLDER).list();
        Check.equal("the store is empty after the drain", 0, left == null ? 0 : left.length);
        System.out.println("seed " + seed + ": " + acknowledged.size() + " messages, " + deliveries.size()
                + " delivered, " + repeated + " again after a consumer was killed");
        System.exit(Check.finish("StoreProcessesTest"));
    }
}
