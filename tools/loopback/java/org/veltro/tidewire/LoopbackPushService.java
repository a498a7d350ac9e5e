// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.File;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.cert.Certificate;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Base64;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.FutureTask;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;

/**
 * A push service for one desktop process (RFC 8030, section 5, message
 * delivery only) that stands in for a distributor and its server: the
 * library registers through {@link LoopbackPlatform}, application servers POST
 * encrypted messages to the endpoints it hands out, and each message reaches
 * the library through {@link LoopbackReceiver#message}.
 *
 * It listens on 127.0.0.1 only, over HTTPS with a certificate made for this
 * run, since Web Push senders speak TLS to push services (RFC 8030, section
 * 8). The certificate is written in PEM form to {@link #certificatePath()}
 * for senders to trust (NODE_EXTRA_CA_CERTS for Node.js, --cacert for curl).
 *
 * An endpoint is https://127.0.0.1:PORT/push/ID with a random ID of 128 bits:
 * anyone on the machine can reach the port, so the ID is what keeps others
 * from posting to a client. A token keeps its endpoint while it is
 * registered, also when it registers again; after an unregistration its
 * endpoint answers 404 and a later registration gets a new one. Nothing is
 * stored: endpoints end with the service.
 *
 * Answers to the library and messages are passed on from one thread of the
 * service, in the order in which they arrived. A message goes to
 * {@link LoopbackReceiver}, which stores it durably and acknowledges it:
 * its sender gets 201 then, and the message is passed on to a connector
 * only once that answer is written (or has waited a second), so that what
 * the program does on the message, ending included, cannot cut the answer
 * off. A message that could not be stored gets 503 with Retry-After, so
 * that the sender sends it again later (RFC 8030, section 5). TTL, Urgency
 * and Topic are not looked at.
 *
 * A registration made with an application server's key (RFC 8292) takes
 * only messages whose "vapid" authentication verifies against that key, for
 * the service's origin, and expires in the next 24 hours: 401 without it,
 * 403 when it does not hold. A registration without a key takes any
 * message. A key that is not a P-256 public key fails the registration.
 *
 * The HTTP side ({@link LoopbackHttpServer}) gives each TLS handshake and
 * each request a time limit, bounds connections, heads and bodies, and keeps
 * slow clients from holding up others. Of the messages and
 * acknowledgements, only the last {@link #MAX_RECORDS} are kept for tests.
 *
 * System properties: tidewire.loopback.port (default 0, any free port),
 * tidewire.loopback.certificate (where to write the certificate; default a
 * new temporary file, deleted by {@link #stop()}) and
 * tidewire.loopback.timeout (seconds a client has for the TLS handshake and
 * for each request; default 10).
 */
public final class LoopbackPushService {
    /** RFC 8030, section 7.2: no 413 for a body of 4096 octets or less. */
    public static final int MAX_MESSAGE_SIZE = 4096;
    /** How many deliveries and acknowledgements {@link #deliveries()} and {@link #acknowledgements()} keep. */
    public static final int MAX_RECORDS = 1000;
    /**
     * At most this many connections are open; a new one waits until one
     * ends, or until one that has sent nothing, stalls in its ClientHello
     * or its request's head, or idles kept-alive, for a second can be
     * closed for it (in that order). One that reads a body, answers a
     * request, or whose handshake is under way past its ClientHello is
     * never closed for another.
     */
    public static final int MAX_CONNECTIONS = 128;

    static final String HOST = "127.0.0.1";
    static final String PORT_PROPERTY = "tidewire.loopback.port";
    static final String CERTIFICATE_PROPERTY = "tidewire.loopback.certificate";
    static final String TIMEOUT_PROPERTY = "tidewire.loopback.timeout";
    /**
     * "memory" hands each message to the library's natives without storing
     * it first, as the receiver did before it stored events: only for the
     * benchmark that measures what storing costs. A message is then lost
     * when no connector runs.
     */
    static final String HANDOVER_PROPERTY = "tidewire.loopback.handover";
    private static final int DEFAULT_TIMEOUT_SECONDS = 10;
    private static final String PUSH_PATH = "/push/";
    private static final String MESSAGE_PATH = "/message/";
    private static final long STOP_TIMEOUT_SECONDS = 10;
    private static final long EXCHANGE_GRACE_MILLIS = 5000;
    /** What a sender is told to wait before it sends a message that was not kept again. */
    static final int RETRY_AFTER_SECONDS = 60;
    /** The JDK's switch that refuses a client's TLS renegotiation (JSSE reference guide). */
    private static final String REJECT_RENEGOTIATION_PROPERTY =
            "jdk.tls.rejectClientInitiatedRenegotiation";
    /** Messages kept for the acknowledgement's log line; older ones are forgotten. */
    private static final int MAX_UNACKNOWLEDGED = 10000;
    /** How long a stored message waits for its 201 to be written before it is passed on. */
    private static final long ANSWER_WAIT_MILLIS = 1000;

    private static final class Registration {
        final String distributor; // which of the loopback distributors holds it
        final String token;
        final String endpointId;
        /** The application server's key (RFC 8292), or null: messages need no vapid authentication. */
        PublicKey vapidKey; // guarded by lock
        byte[] vapidKeyBytes; // guarded by lock

        Registration(String distributor, String token, String endpointId) {
            this.distributor = distributor;
            this.token = token;
            this.endpointId = endpointId;
        }
    }

    private static final Object lock = new Object();
    private static final SecureRandom random = new SecureRandom();

    // Guarded by lock.
    private static LoopbackHttpServer server;
    private static ExecutorService dispatcher;
    // Messages are stored on threads of their own, several at once, so that
    // those arriving while the store syncs go into its next commit.
    private static ExecutorService storers;
    private static Path certificate;
    private static volatile String origin; // https://127.0.0.1:PORT of the last start
    private static volatile long timeoutNanos; // the HTTP side's timeout of the last start
    private static volatile boolean handOverInMemory; // of the last start
    private static boolean temporaryCertificate;
    private static final Map<String, Registration> byToken = new HashMap<>();
    private static final Map<String, Registration> byEndpointId = new HashMap<>();
    @SuppressWarnings("serial")
    private static final Map<String, String> unacknowledged = // message id -> token, oldest first
            new LinkedHashMap<String, String>() {
                @Override
                protected boolean removeEldestEntry(Map.Entry<String, String> eldest) {
                    return size() > MAX_UNACKNOWLEDGED;
                }
            };
    /** Messages on their way into the store, by id: their answers. */
    private static final Map<String, Answer> storing = new HashMap<>();
    private static final ArrayDeque<String[]> deliveries = new ArrayDeque<>();
    private static final ArrayDeque<String[]> acknowledgements = new ArrayDeque<>();
    private static final ArrayDeque<String[]> acknowledgedTo = new ArrayDeque<>();

    private LoopbackPushService() {
    }

    /** Starts the service unless it runs; false, with the reason on stderr, if it cannot. */
    public static boolean start() {
        synchronized (lock) {
            if (server != null) {
                return true;
            }
            try {
                startLocked();
                log("listening on " + origin + "/, certificate " + certificate);
                return true;
            } catch (IOException | GeneralSecurityException | RuntimeException e) {
                log("cannot start: " + e);
            }
        }
        stop();
        return false;
    }

    /**
     * Stops listening, passes on to the library what was accepted before,
     * and deletes a temporary certificate. Registrations end with it.
     */
    public static void stop() {
        LoopbackHttpServer stopping;
        ExecutorService dispatching;
        ExecutorService storing;
        synchronized (lock) {
            stopping = server;
            dispatching = dispatcher;
            storing = storers;
            server = null;
            dispatcher = null;
            storers = null;
            byToken.clear();
            byEndpointId.clear();
            if (certificate != null && temporaryCertificate) {
                try {
                    Files.deleteIfExists(certificate);
                } catch (IOException e) {
                    log("cannot delete " + certificate + ": " + e);
                }
            }
            certificate = null;
        }
        // Let the requests under way finish: a message being stored gets
        // its answer. Those that finish now are answered 503.
        if (stopping != null) {
            stopping.stop(EXCHANGE_GRACE_MILLIS);
        }
        for (ExecutorService threads : new ExecutorService[] {storing, dispatching}) {
            if (threads == null) {
                continue;
            }
            threads.shutdown();
            try {
                if (!threads.awaitTermination(STOP_TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
                    log("a thread did not end in time");
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** The port the service listens on; 0 while it does not run. */
    public static int port() {
        synchronized (lock) {
            return server != null ? server.port() : 0;
        }
    }

    /** The file that holds the service's certificate in PEM form; null while it does not run. */
    public static String certificatePath() {
        synchronized (lock) {
            return server != null ? certificate.toString() : null;
        }
    }

    /**
     * The last {@link #MAX_RECORDS} messages accepted since the service
     * started, as {token, message id}, oldest first.
     */
    public static String[][] deliveries() {
        synchronized (lock) {
            return deliveries.toArray(new String[0][]);
        }
    }

    /**
     * The last {@link #MAX_RECORDS} acknowledgements since the service
     * started, as {token, message id}, oldest first.
     */
    public static String[][] acknowledgements() {
        synchronized (lock) {
            return acknowledgements.toArray(new String[0][]);
        }
    }

    /** The distributor each of {@link #acknowledgements()} went to, in the same order. */
    public static String[] acknowledgingDistributors() {
        synchronized (lock) {
            String[] names = new String[acknowledgedTo.size()];
            int i = 0;
            for (String[] record : acknowledgedTo) {
                names[i++] = record[0];
            }
            return names;
        }
    }

    /** The loopback distributor that holds the token's registration; null when none does. */
    static String holderOf(String token) {
        synchronized (lock) {
            Registration registration = byToken.get(token);
            return registration == null ? null : registration.distributor;
        }
    }

    /** A loopback distributor was uninstalled: its registrations end, their endpoints answer 404. */
    static void forgetDistributor(String distributor) {
        synchronized (lock) {
            byToken.values().removeIf(r -> r.distributor.equals(distributor));
            byEndpointId.values().removeIf(r -> r.distributor.equals(distributor));
        }
    }

    static void register(String distributor, String token, String description, String vapidPublicKey) {
        if (!answerLater(() -> answerRegister(distributor, token, description, vapidPublicKey), () -> LoopbackReceiver
                .onRegistrationFailed(token, "INTERNAL_ERROR"))) {
            log("not running: registration refused");
        }
    }

    static void unregister(String distributor, String token) {
        answerLater(() -> answerUnregister(distributor, token), () -> LoopbackReceiver.onUnregistered(token));
    }

    /**
     * The distributor tells the registration of {@code endpoint} that it
     * cannot deliver for a while (TEMP_UNAVAILABLE), as a distributor app
     * does when it loses its push server. Messages still pass: the next one
     * ends the pause. False when no registration has the endpoint.
     */
    public static boolean pause(String endpoint) {
        String id = endpoint == null ? "" : endpoint.substring(endpoint.lastIndexOf('/') + 1);
        String token;
        synchronized (lock) {
            Registration registration = byEndpointId.get(id);
            token = registration == null ? null : registration.token;
        }
        return token != null && answerLater(() -> LoopbackReceiver.onTemporarilyUnavailable(token), () -> { });
    }

    static void acknowledge(String distributor, String token, String messageId) {
        String deliveredTo;
        Answer answer;
        synchronized (lock) {
            deliveredTo = unacknowledged.remove(messageId);
            answer = token.equals(deliveredTo) ? storing.remove(messageId) : null;
            if (answer != null) {
                // Stored: passed on, in the order of the acknowledgements
                // (messages are stored on several threads at once).
                record(deliveries, token, messageId);
            }
            record(acknowledgements, token, messageId);
            if (acknowledgedTo.size() == MAX_RECORDS) {
                acknowledgedTo.removeFirst();
            }
            acknowledgedTo.addLast(new String[] {distributor});
            if (deliveredTo == null) {
                log("acknowledgement of an unknown message " + messageId);
            } else if (!deliveredTo.equals(token)) {
                log("message " + messageId + " acknowledged with another client's token");
            } else {
                log("message " + messageId + " acknowledged");
            }
        }
        if (answer != null) {
            // The store has it, durably: the sender gets its 201 now, and
            // before the library passes the message on, so that a program
            // that ends on the message does not cut the answer off. The
            // wait is bounded: a client that reads no answers holds up no
            // one for long.
            answer.decide(true);
            try {
                answer.written.await(ANSWER_WAIT_MILLIS, TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    private static void startLocked() throws IOException, GeneralSecurityException {
        int port = configuredPort();
        int timeoutSeconds = configuredTimeout();
        timeoutNanos = TimeUnit.SECONDS.toNanos(timeoutSeconds);
        handOverInMemory = "memory".equals(System.getProperty(HANDOVER_PROPERTY));
        if (handOverInMemory) {
            log(HANDOVER_PROPERTY + "=memory: messages are not stored, a message is lost"
                    + " when no connector runs");
        }
        // Read by the JDK when its first server handshake begins; the HTTP
        // side also ends a connection that renegotiates, for a JVM where
        // that happened before or the host program set otherwise.
        if (System.getProperty(REJECT_RENEGOTIATION_PROPERTY) == null) {
            System.setProperty(REJECT_RENEGOTIATION_PROPERTY, "true");
        }
        InetAddress loopback = InetAddress.getByName(HOST);
        SelfSignedCertificate identity = SelfSignedCertificate.create(loopback, random);
        char[] password = new char[0]; // the key store lives in memory only
        KeyStore keys = KeyStore.getInstance("PKCS12");
        keys.load(null, null);
        keys.setKeyEntry("loopback", identity.keyPair.getPrivate(), password,
                new Certificate[] {identity.certificate});
        KeyManagerFactory keyManagers =
                KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
        keyManagers.init(keys, password);
        SSLContext tls = SSLContext.getInstance("TLS");
        tls.init(keyManagers.getKeyManagers(), null, random);

        writeCertificate(identity.pem());
        deliveries.clear();
        acknowledgements.clear();
        acknowledgedTo.clear();
        unacknowledged.clear();

        // Daemon threads never keep the JVM from ending: DestroyJavaVM
        // waits for every thread that is not one.
        dispatcher = Executors.newSingleThreadExecutor(daemonThreads("tidewire-loopback-dispatch"));
        storers = handOverInMemory ? null : Executors.newCachedThreadPool(daemonThreads("tidewire-loopback-store"));
        LoopbackHttpServer created = new LoopbackHttpServer(tls,
                new InetSocketAddress(loopback, port), new LoopbackHttpServer.Handler() {
                    @Override
                    public LoopbackHttpServer.Response head(LoopbackHttpServer from,
                            String method, String path, String authorization) {
                        return answerHead(from, method, path, authorization);
                    }

                    @Override
                    public LoopbackHttpServer.Response post(LoopbackHttpServer from,
                            String path, byte[] body) {
                        return answerPost(from, path, body);
                    }
                }, MAX_MESSAGE_SIZE, timeoutSeconds * 1000, MAX_CONNECTIONS);
        server = created;
        origin = "https://" + HOST + ":" + created.port();
        created.start();
    }

    private static int configuredPort() {
        String value = System.getProperty(PORT_PROPERTY, "0");
        int port;
        try {
            port = Integer.parseInt(value);
        } catch (NumberFormatException e) {
            port = -1;
        }
        if (port < 0 || port > 65535) {
            throw new IllegalArgumentException(PORT_PROPERTY + " is not a port number: " + value);
        }
        return port;
    }

    private static int configuredTimeout() {
        String value = System.getProperty(TIMEOUT_PROPERTY, "");
        if (value.isEmpty()) {
            return DEFAULT_TIMEOUT_SECONDS;
        }
        int seconds;
        try {
            seconds = Integer.parseInt(value);
        } catch (NumberFormatException e) {
            seconds = -1;
        }
        if (seconds < 1 || seconds > 3600) {
            throw new IllegalArgumentException(
                    TIMEOUT_PROPERTY + " is not a number of seconds from 1 to 3600: " + value);
        }
        return seconds;
    }

    private static void writeCertificate(String pem) throws IOException {
        String configured = System.getProperty(CERTIFICATE_PROPERTY, "");
        if (configured.isEmpty()) {
            certificate = Files.createTempFile("tidewire-loopback-", ".pem");
            certificate.toFile().deleteOnExit(); // also when stop() is never called
            temporaryCertificate = true;
        } else {
            certificate = Paths.get(configured).toAbsolutePath();
            temporaryCertificate = false;
        }
        Files.write(certificate, pem.getBytes(StandardCharsets.US_ASCII));
    }

    private static ThreadFactory daemonThreads(String name) {
        return runnable -> {
            Thread thread = new Thread(runnable, name);
            thread.setDaemon(true);
            return thread;
        };
    }

    /**
     * Runs answer on the service's thread, or, when the service does not run,
     * whenStopped on a thread of its own; never on the caller's thread, which
     * is the library's. False when the service does not run.
     */
    private static boolean answerLater(Runnable answer, Runnable whenStopped) {
        synchronized (lock) {
            if (dispatcher != null) {
                dispatcher.execute(() -> callLibrary(answer));
                return true;
            }
        }
        Thread thread = new Thread(() -> callLibrary(whenStopped), "tidewire-loopback-answer");
        thread.setDaemon(true);
        thread.start();
        return false;
    }

    private static void callLibrary(Runnable call) {
        try {
            call.run();
        } catch (LinkageError e) {
            log("the library's native methods are not registered"
                    + " (call its JNI_OnLoad after creating the JVM): " + e);
        } catch (RuntimeException e) {
            log("callback failed: " + e);
        }
    }

    private static void answerRegister(String distributor, String token, String description,
            String vapidPublicKey) {
        if (token == null || token.isEmpty()) {
            log("registration without a token refused");
            LoopbackReceiver.onRegistrationFailed(token, "INTERNAL_ERROR");
            return;
        }
        boolean restricted = vapidPublicKey != null && !vapidPublicKey.isEmpty();
        PublicKey vapidKey = restricted ? Vapid.publicKey(vapidPublicKey) : null;
        if (restricted && vapidKey == null) {
            log("registration with a VAPID key that is not a P-256 public key refused");
            LoopbackReceiver.onRegistrationFailed(token, "INTERNAL_ERROR");
            return;
        }
        String endpoint;
        boolean renewed;
        synchronized (lock) {
            if (server == null) {
                endpoint = null;
                renewed = false;
            } else {
                Registration registration = byToken.get(token);
                if (registration != null && !registration.distributor.equals(distributor)) {
                    // Another distributor's token: as ntfy does, refuse it.
                    endpoint = null;
                    renewed = false;
                    registration = null;
                } else {
                    renewed = registration != null;
                }
                if (registration == null && !byToken.containsKey(token)) {
                    registration = new Registration(distributor, token, newId());
                    byToken.put(token, registration);
                    byEndpointId.put(registration.endpointId, registration);
                }
                if (registration != null) {
                    // A registration made again carries the key it is made with.
                    registration.vapidKey = vapidKey;
                    registration.vapidKeyBytes = restricted ? Vapid.decode(vapidPublicKey) : null;
                }
                endpoint = registration == null ? null : origin + PUSH_PATH + registration.endpointId;
            }
        }
        if (endpoint == null) {
            LoopbackReceiver.onRegistrationFailed(token, "INTERNAL_ERROR");
            return;
        }
        // Whoever knows an endpoint can post to it: the log shows its start.
        log((renewed ? "renewed" : "new") + (restricted ? " VAPID" : "") + " registration \"" + description + "\": "
                + endpoint.substring(0, Math.min(endpoint.length(), origin.length() + PUSH_PATH.length() + 4))
                + "...");
        LoopbackReceiver.onNewEndpoint(token, endpoint);
    }

    private static void answerUnregister(String distributor, String token) {
        boolean known;
        synchronized (lock) {
            Registration registration = byToken.get(token);
            known = registration != null && registration.distributor.equals(distributor);
            if (known) {
                byToken.remove(token);
                byEndpointId.remove(registration.endpointId);
            }
        }
        log(known ? "unregistered a client" : "unregistered a client that was not registered");
        LoopbackReceiver.onUnregistered(token);
    }

    /**
     * The answer to a request whose head is read, or null to read its body:
     * 503 while the service stops, 404 for anything but an endpoint, 405 for
     * another method than POST.
     */
    private static LoopbackHttpServer.Response answerHead(LoopbackHttpServer from, String method,
            String path, String authorization) {
        Registration registration;
        PublicKey vapidKey;
        byte[] vapidKeyBytes;
        synchronized (lock) {
            if (server != from) {
                return new LoopbackHttpServer.Response(503);
            }
            registration = registrationAt(path);
            vapidKey = registration != null ? registration.vapidKey : null;
            vapidKeyBytes = registration != null ? registration.vapidKeyBytes : null;
        }
        if (registration == null) {
            return new LoopbackHttpServer.Response(404);
        }
        if (!"POST".equals(method)) {
            return new LoopbackHttpServer.Response(405).field("Allow", "POST");
        }
        if (vapidKey != null) {
            Vapid.Outcome outcome = Vapid.check(authorization, vapidKey, vapidKeyBytes, origin,
                    System.currentTimeMillis() / 1000);
            if (outcome.status != 0) {
                log("message refused with " + outcome.status + ": " + outcome.reason);
                LoopbackHttpServer.Response refusal = new LoopbackHttpServer.Response(outcome.status);
                // RFC 9110, section 11.6.1: a 401 names the scheme it asks for.
                return outcome.status == 401 ? refusal.field("WWW-Authenticate", "vapid") : refusal;
            }
        }
        return null;
    }

    /**
     * Passes a message on: 201 with its resource once the library has it,
     * 404 when its endpoint is gone, 503 while the service stops or when
     * the message could not be kept.
     */
    private static LoopbackHttpServer.Response answerPost(LoopbackHttpServer from, String path,
            byte[] body) {
        Registration registration;
        synchronized (lock) {
            if (server != from) {
                return new LoopbackHttpServer.Response(503);
            }
            registration = registrationAt(path);
        }
        if (registration == null) {
            return new LoopbackHttpServer.Response(404);
        }
        String messageId = newId();
        Answer answer = passOn(registration.token, body, messageId);
        if (answer == null) {
            return new LoopbackHttpServer.Response(503);
        }
        if (!answer.kept) {
            // RFC 9110, section 15.6.4: the sender may try again later.
            return new LoopbackHttpServer.Response(503).field("Retry-After",
                    Integer.toString(RETRY_AFTER_SECONDS));
        }
        // RFC 8030, section 5: the push message resource in Location.
        return new LoopbackHttpServer.Response(201).field("Location",
                origin + MESSAGE_PATH + messageId).whenWritten(answer.written::countDown);
    }

    private static Registration registrationAt(String path) { // lock held
        return path.startsWith(PUSH_PATH) ? byEndpointId.get(path.substring(PUSH_PATH.length()))
                                          : null;
    }

    /**
     * Whether a message was kept, decided on the service's thread as soon
     * as the store has it (or when passing it on is over), and when its
     * answer was written.
     */
    private static final class Answer {
        private final CountDownLatch decided = new CountDownLatch(1);
        final CountDownLatch written = new CountDownLatch(1);
        private boolean kept; // written before decided counts down, read after

        synchronized void decide(boolean kept) {
            if (decided.getCount() > 0) {
                this.kept = kept;
                decided.countDown();
            }
        }
    }

    /**
     * Passes the message to the library: to the store on a thread of its
     * own (messages that arrive while the store syncs are committed
     * together), or in memory on the service's thread, behind what was
     * queued before; and waits until it is decided whether the
     * library has it; null when the service stops first, or when the
     * message has waited the timeout and was not passed on (it never will
     * be then).
     */
    private static Answer passOn(String token, byte[] body, String messageId) {
        Answer answer = new Answer();
        FutureTask<Void> task = new FutureTask<>(() -> deliver(token, body, messageId, answer), null);
        synchronized (lock) {
            ExecutorService threads = handOverInMemory ? dispatcher : storers;
            if (threads == null) {
                return null;
            }
            try {
                threads.execute(task);
            } catch (RejectedExecutionException e) {
                return null;
            }
        }
        try {
            if (!answer.decided.await(timeoutNanos, TimeUnit.NANOSECONDS)) {
                if (task.cancel(false)) {
                    log("message " + messageId + " not passed on in time");
                    return null;
                }
                answer.decided.await(); // under way: its outcome decides the answer
            }
            return answer;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return null;
        }
    }

    /**
     * On the service's thread: hands the message to the library, which
     * stores it, acknowledges it (which decides its answer, see
     * {@link #acknowledge}) and passes it on to a connector.
     */
    private static void deliver(String token, byte[] body, String messageId, Answer answer) {
        synchronized (lock) {
            // Before the library sees it: it may acknowledge at once.
            unacknowledged.put(messageId, token);
            if (!handOverInMemory) {
                storing.put(messageId, answer);
            }
        }
        boolean[] kept = {false};
        try {
            if (handOverInMemory) {
                callLibrary(() -> {
                    Library.natives.message(token, body, messageId);
                    kept[0] = true;
                });
            } else {
                callLibrary(() -> kept[0] = LoopbackReceiver.onMessage(token, body, messageId));
            }
        } finally {
            synchronized (lock) {
                storing.remove(messageId);
                if (kept[0]) {
                    if (handOverInMemory) {
                        record(deliveries, token, messageId);
                    }
                    log("message " + messageId + " accepted (" + body.length + " bytes)");
                } else {
                    unacknowledged.remove(messageId);
                    log("message " + messageId + " refused: the library could not keep it");
                }
            }
            answer.decide(kept[0]);
        }
    }

    private static void record(ArrayDeque<String[]> records, String token, String messageId) { // lock held
        if (records.size() == MAX_RECORDS) {
            records.removeFirst();
        }
        records.addLast(new String[] {token, messageId});
    }

    /** Folders this JVM made for its store, removed with what they hold when it ends. */
    private static final List<Path> removedAtExit = new ArrayList<>(); // guarded by removedAtExit

    /**
     * The folder to keep events in. With {@code configured} (the system
     * property tidewire.loopback.store), that folder: it must be this
     * user's own, with mode 0700, and not a link (another user who can
     * write to it, or who planted a link there, could have events written
     * where they choose, or read them); when it is not there it is made so,
     * and then removed when the JVM ends. Without, "events" in a folder of
     * its own made for this run in java.io.tmpdir (mode 0700), where
     * whatever the store keeps beside its folder stays private too; the
     * whole folder is removed when the JVM ends (by DestroyJavaVM, or a
     * signal the JVM handles).
     */
    static File storeFolder(String configured) throws IOException {
        Set<PosixFilePermission> ownerOnly = PosixFilePermissions.fromString("rwx------");
        if (configured.isEmpty()) {
            // The JDK makes it with mode 0700 and a random name that no
            // one else held; it is checked all the same.
            Path run = Files.createTempDirectory("tidewire-loopback-");
            removeAtExit(run);
            checkOwn(run, ownerOnly);
            Path events = run.resolve("events");
            Files.createDirectory(events, PosixFilePermissions.asFileAttribute(ownerOnly));
            return events.toFile();
        }
        Path path = Paths.get(configured).toAbsolutePath();
        if (!Files.exists(path, LinkOption.NOFOLLOW_LINKS)) {
            try {
                Files.createDirectories(path.getParent());
                Files.createDirectory(path, PosixFilePermissions.asFileAttribute(ownerOnly));
                removeAtExit(path);
            } catch (FileAlreadyExistsException e) {
                // Made meanwhile: judged below like any other.
            }
        }
        checkOwn(path, ownerOnly);
        return path.toFile();
    }

    private static void checkOwn(Path path, Set<PosixFilePermission> ownerOnly) throws IOException {
        String name = LoopbackReceiver.STORE_PROPERTY + " " + path;
        PosixFileAttributes attributes =
                Files.readAttributes(path, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (attributes.isSymbolicLink() || !attributes.isDirectory()) {
            throw new IOException(name + " is not a folder");
        }
        Object uid = Files.getAttribute(path, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        if (!uid.equals(ownUid())) {
            throw new IOException(name + " belongs to another user");
        }
        if (!attributes.permissions().equals(ownerOnly)) {
            throw new IOException(name + " has mode "
                    + PosixFilePermissions.toString(attributes.permissions()) + ", not rwx------");
        }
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

    private static void removeAtExit(Path folder) {
        synchronized (removedAtExit) {
            if (removedAtExit.isEmpty()) {
                Runtime.getRuntime().addShutdownHook(new Thread(() -> {
                    synchronized (removedAtExit) {
                        for (Path path : removedAtExit) {
                            removeTree(path);
                        }
                    }
                }, "tidewire-loopback-store-cleanup"));
            }
            removedAtExit.add(folder);
        }
    }

    /** Removes the folder and what it holds; links are removed, never followed. */
    private static void removeTree(Path folder) {
        try {
            Files.walkFileTree(folder, new SimpleFileVisitor<Path>() {
                @Override
                public FileVisitResult visitFile(Path file, BasicFileAttributes attributes)
                        throws IOException {
                    Files.deleteIfExists(file);
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult postVisitDirectory(Path dir, IOException e) throws IOException {
                    Files.deleteIfExists(dir);
                    return FileVisitResult.CONTINUE;
                }
            });
        } catch (NoSuchFileException e) {
            // Gone already.
        } catch (IOException | RuntimeException e) {
            log("cannot remove " + folder + ": " + e);
        }
    }

    /** 128 random bits, base64url without padding. */
    private static String newId() {
        byte[] bytes = new byte[16];
        random.nextBytes(bytes);
        return Base64.getUrlEncoder().withoutPadding().encodeToString(bytes);
    }

    static void log(String text) {
        System.err.println("tidewire-loopback: " + text);
    }
}
