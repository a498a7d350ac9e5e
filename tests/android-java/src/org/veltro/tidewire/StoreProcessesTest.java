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
 * messages (every other one on four threads, so that they are committed
 * together) while two consumers ({@link EventStoreConsumer}) take them, each
 * a JVM of its own, and every cycle one of the three is killed with SIGKILL
 * at a random moment, then the others.
 *
 * After the last cycle a consumer drains the store. Every message whose
 * storing was acknowledged is delivered; none is delivered twice, but the
 * one whose handler ran last in a consumer that was killed before it could
 * delete it, and then only by a consumer that took it after that kill (at
 * least once); no message is delivered by both consumers while they live.
 * The bookkeeping is exact: no id is given to two writers (each reports
 * what it tries), and the test waits on what the processes report, never
 * on the machine's speed.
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

    /** One process, and what it printed, read as it comes. */
    static final class Child {
        final String name;
        final Process process;
        final List<String> lines = new ArrayList<>(); // guarded by itself
        long killedAt = Long.MAX_VALUE; // System.nanoTime() just before the kill
        private final Thread reader;

        Child(String name, Process process) throws IOException {
            this.name = name;
            this.process = process;
            BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.US_ASCII));
            String first = out.readLine();
            if (!"ready".equals(first)) {
                throw new IOException(name + " did not start: " + first);
            }
            reader = new Thread(() -> {
                try {
                    for (String line; (line = out.readLine()) != null;) {
                        synchronized (lines) {
                            lines.add(line);
                            lines.notifyAll();
                        }
                    }
                } catch (IOException e) {
                    // The process is gone.
                }
            });
            reader.start();
        }

        /** Waits until {@code count} lines match {@code pattern}; false after the (generous) timeout. */
        boolean await(String pattern, int count) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(120);
            synchronized (lines) {
                while (matching(pattern) < count) {
                    long left = deadline - System.nanoTime();
                    if (left <= 0 || !process.isAlive()) {
                        return matching(pattern) >= count;
                    }
                    lines.wait(Math.max(1, TimeUnit.NANOSECONDS.toMillis(left)));
                }
                return true;
            }
        }

        private int matching(String pattern) {
            int n = 0;
            for (String line : lines) {
                n += line.matches(pattern) ? 1 : 0;
            }
            return n;
        }

        void kill() throws Exception {
            killedAt = System.nanoTime();
            process.toHandle().destroyForcibly();
            process.waitFor(60, TimeUnit.SECONDS);
            reader.join(60000);
        }

        List<String> lines() {
            synchronized (lines) {
                return new ArrayList<>(lines);
            }
        }
    }

    /** A message's delivery: by whom, when, and whether it was the last line of a consumer killed later. */
    static final class Delivery {
        final Child by;
        final long time;
        final boolean lastOfKilled;

        Delivery(Child by, long time, boolean lastOfKilled) {
            this.by = by;
            this.time = time;
            this.lastOfKilled = lastOfKilled;
        }

        @Override
        public String toString() {
            return by.name + (lastOfKilled ? " (its last)" : "");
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
        Map<Long, List<Delivery>> deliveries = new HashMap<>();
        List<String> problems = new ArrayList<>();
        long nextId = 1;
        for (int cycle = 1; cycle <= cycles; cycle++) {
            // Every other writer receives on four threads: its messages are
            // committed together, several in one append to its log.
            Child writer = new Child("writer " + cycle,
                    start(EventStoreWriter.class, root.getPath(), cycle % 2 == 0 ? "4" : "1"));
            Child[] consumers = { new Child("consumer " + cycle + ".1", start(EventStoreConsumer.class, root.getPath())),
                                  new Child("consumer " + cycle + ".2", start(EventStoreConsumer.class, root.getPath())) };
            OutputStream in = writer.process.getOutputStream();
            in.write((nextId + "\n").getBytes(StandardCharsets.US_ASCII));
            in.flush();
            // Wait for what the writer reports, however slow the machine:
            // some messages stored, then a kill at a random moment.
            int stored = 1 + random.nextInt(12);
            if (!writer.await("[0-9]+", stored)) {
                problems.add("cycle " + cycle + ": the writer did not store " + stored + " messages in 120 s");
            }
            Thread.sleep(random.nextInt(100));
            List<Child> all = new ArrayList<>(java.util.Arrays.asList(writer, consumers[0], consumers[1]));
            // One first, at a random moment; the others a little later.
            Child first = all.remove(random.nextInt(all.size()));
            first.kill();
            Thread.sleep(random.nextInt(150));
            for (Child c : all) {
                c.kill();
            }
            // Every id given out or tried is used up: none goes to two writers.
            long next = nextId + 1;
            for (String line : writer.lines()) {
                if (line.matches("[0-9]+")) {
                    acknowledged.add(Long.parseLong(line));
                } else if (line.startsWith("trying ")) {
                    next = Math.max(next, Long.parseLong(line.substring(7)) + 1);
                } else {
                    problems.add("cycle " + cycle + ": the writer said " + line);
                }
            }
            nextId = next;
            for (Child c : consumers) {
                record(c, deliveries, problems);
            }
        }
        Child drain = new Child("drain", start(EventStoreConsumer.class, root.getPath(), "--drain"));
        if (!drain.process.waitFor(120, TimeUnit.SECONDS)) {
            problems.add("the drain did not end");
        }
        drain.kill();
        drain.killedAt = Long.MAX_VALUE; // it ended by itself
        record(drain, deliveries, problems);
        for (long id : acknowledged) {
            if (!deliveries.containsKey(id)) {
                problems.add("acknowledged, never delivered: " + id);
            }
        }
        int repeated = 0;
        for (Map.Entry<Long, List<Delivery>> e : deliveries.entrySet()) {
            // A delivery is excused only by an earlier one whose consumer ran
            // the handler last, and was killed before this one began: it
            // could not delete the message (at least once).
            List<Delivery> by = e.getValue();
            List<Delivery> excuses = new ArrayList<>();
            int unexcused = 0;
            by.sort((a, b) -> Long.compare(a.time, b.time));
            for (int i = 0; i < by.size(); i++) {
                Delivery d = by.get(i);
                if (i > 0) {
                    Delivery excuse = null;
                    for (Delivery x : excuses) {
                        if (x.by != d.by && x.by.killedAt < d.time) {
                            excuse = x;
                            break;
                        }
                    }
                    if (excuse == null) {
                        unexcused++;
                    } else {
                        excuses.remove(excuse);
                        repeated++;
                    }
                }
                if (d.lastOfKilled) {
                    excuses.add(d);
                }
            }
            if (unexcused > 0) {
                problems.add("delivered " + by.size() + " times: " + e.getKey() + " by " + by);
            }
        }
        Check.equal("messages stored and delivered by two consumers and a writer, killed " + cycles + " times",
                "[]", problems.toString());
        Check.isTrue("messages were stored", acknowledged.size() >= cycles);
        String[] left = new File(root, MessageReceiver.STORE_FOLDER).list(
                (f, name) -> name.endsWith(".event") || name.endsWith(".batch") || name.endsWith(".log")
                        || name.endsWith(".done"));
        Check.equal("the store is empty after the drain", 0, left == null ? 0 : left.length);
        System.out.println("seed " + seed + ": " + acknowledged.size() + " messages, " + deliveries.size()
                + " delivered, " + repeated + " again after a consumer was killed");
        System.exit(Check.finish("StoreProcessesTest"));
    }

    private static void record(Child c, Map<Long, List<Delivery>> deliveries, List<String> problems) {
        List<String> lines = c.lines();
        int last = -1;
        for (int i = 0; i < lines.size(); i++) {
            if (lines.get(i).matches("[0-9]+ [0-9-]+")) {
                last = i;
            }
        }
        for (int i = 0; i < lines.size(); i++) {
            String line = lines.get(i);
            if (!line.matches("[0-9]+ [0-9-]+")) {
                problems.add(c.name + ": " + line);
                continue;
            }
            String[] parts = line.split(" ");
            deliveries.computeIfAbsent(Long.parseLong(parts[0]), k -> new ArrayList<>())
                    .add(new Delivery(c, Long.parseLong(parts[1]), i == last && c.killedAt != Long.MAX_VALUE));
        }
    }
}
