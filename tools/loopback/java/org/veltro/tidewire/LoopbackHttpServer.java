// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.BufferedOutputStream;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.Closeable;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.time.ZoneOffset;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;
import java.util.regex.Pattern;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.SSLSocketFactory;

/**
 * The HTTPS side of {@link LoopbackPushService}: HTTP/1.1 (RFC 9112) over
 * TLS for requests with small bodies. Anyone on the machine can reach the
 * port, so it holds up against clients that connect and stall, trickle, or
 * send too much:
 * <ul>
 * <li>Every connection has a thread of its own, so that a slow client holds
 * up nobody else. There are at most maxConnections. A connection that
 * arrives at the limit waits (it is not accepted yet) until one ends or one
 * can be closed for it, the one that has waited longest of the first kind
 * there is, each only after {@link #STALLED_EVICTION_AGE_MILLIS} (a real
 * client needs milliseconds for any of these steps): one that waits for the first
 * octet of its handshake, or for its first request after the handshake;
 * then one whose handshake's first record (the ClientHello), or whose
 * request's head, has not come whole in that time;
 * then, after {@link #EVICTION_AGE_MILLIS}, one whose keep-alive wait for
 * a next request has. A connection that
 * reads a request's body or answers a request, or whose handshake is under
 * way past its first record, is never closed for another;
 * a new one that finds no room within the timeout is closed unserved.</li>
 * <li>A TLS handshake's first record must come within
 * {@link #HELLO_TIMEOUT_MILLIS} (or the timeout, if shorter). A
 * connection's TLS handshake and first
 * request, and each later request
 * from the end of the previous answer to the end of its body, must be done
 * within the timeout; the deadline is set once and does not move when the
 * request's first octet comes. A watchdog closes a connection that overruns:
 * a read inside a TLS record that trickles in never returns by itself.</li>
 * <li>A request's message is handed to the service once its body is read in
 * full, and the service's answer is written right after: the connection is
 * not closed in between, so that a message is passed on only with its
 * answer.</li>
 * <li>Requests are read as strictly as RFC 9112 asks of a server: exactly one
 * Host field, no empty Transfer-Encoding, chunk sizes of hex digits only.
 * A client may not renegotiate TLS: a connection is closed at a second
 * handshake.</li>
 * <li>The request head and body are bounded. A refused request is answered,
 * then what the client still sends is read and dropped, up to a limit,
 * before the connection is closed, so that the client reads the answer
 * rather than a reset (RFC 9112, section 9.6).</li>
 * </ul>
 */
final class LoopbackHttpServer {
    /** An answer: a status and header fields, never a body. */
    static final class Response {
        final int status;
        final List<String[]> fields = new ArrayList<>();
        /** Run once the answer is written, or could not be. */
        Runnable written;

        Response(int status) {
            this.status = status;
        }

        Response field(String name, String value) {
            fields.add(new String[] {name, value});
            return this;
        }

        Response whenWritten(Runnable action) {
            written = action;
            return this;
        }
    }

    /** What the server asks of the service; called on connection threads. */
    interface Handler {
        /**
         * The answer to a request as soon as its head is read, or null to
         * read its body; authorization is its Authorization field, or null.
         */
        Response head(LoopbackHttpServer server, String method, String path, String authorization);

        /** The answer to a request whose body has been read in full. */
        Response post(LoopbackHttpServer server, String path, byte[] body);
    }

    /** Request line and header fields together; nginx and Apache take about as much. */
    static final int MAX_HEAD_SIZE = 8192;
    static final int MAX_HEADER_FIELDS = 100;
    /** What is read and dropped after a refusal before the connection is closed. */
    static final int MAX_DRAIN_SIZE = 1024 * 1024;
    private static final long DRAIN_NANOS = TimeUnit.SECONDS.toNanos(2);
    /** How long a kept-alive connection must have waited before one at the limit may close it. */
    static final long EVICTION_AGE_MILLIS = 1000;
    /**
     * The same for one that has sent nothing yet, or not its ClientHello or
     * request head whole: a real client sends them as it connects, within
     * milliseconds, so that a new sender behind many stalled handshakes
     * waits a fraction of a second.
     */
    static final long STALLED_EVICTION_AGE_MILLIS = 500;
    /**
     * What the first record of a TLS handshake (the ClientHello) may take to
     * come in whole, when the timeout is longer: a real client sends it as
     * it connects; one that stalls holds a connection.
     */
    static final long HELLO_TIMEOUT_MILLIS = 5000;
    /** TLS records are at most 2^14 octets of plain text (RFC 8446, section 5.1). */
    private static final int MAX_RECORD_SIZE = 16384;
    private static final long WATCHDOG_MILLIS = 100;
    private static final long STOP_TIMEOUT_SECONDS = 10;
    private static final int BACKLOG = 128;
    /** An IP literal, or a reg-name (IPv4 addresses included), then an optional port. */
    private static final Pattern HOST_FIELD = Pattern.compile(
            "(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9._~!$&'()*+,;=%-]+)(:[0-9]*)?");
    /**
     * A chunk's size line after its size: extensions only, with their
     * optional white space (RFC 9112, section 7.1.1). Tokens and quoted
     * strings as in RFC 9110, section 5.6.
     */
    private static final Pattern CHUNK_EXTENSIONS;

    static {
        String token = "[!#$%&'*+.^_`|~0-9A-Za-z-]+";
        String quoted = "\"(?:[\t !#-\\[\\]-~\\x80-\\xff]|\\\\[\t -~\\x80-\\xff])*\"";
        String ws = "[ \t]*";
        CHUNK_EXTENSIONS = Pattern.compile("(?:" + ws + ";" + ws + token
                + "(?:" + ws + "=" + ws + "(?:" + token + "|" + quoted + "))?)*");
    }

    private static final DateTimeFormatter HTTP_DATE = // RFC 9110, section 5.6.7
            DateTimeFormatter.ofPattern("EEE, dd MMM yyyy HH:mm:ss 'GMT'", Locale.US);

    /** Where a connection is; the watchdog, the limit and stop() look at it. */
    private enum Phase {
        HANDSHAKE, // TLS handshake under way
        IDLE, // waiting for the first octet of a request
        HEAD, // reading a request's head
        REQUEST, // reading a request's body
        ANSWER, // the request is read: passing it on and answering
        CLOSING // answered a refusal, dropping what still comes
    }

    /** A request refused while it is read, with the status of the answer. */
    private static final class Refusal extends Exception {
        private static final long serialVersionUID = 1L;
        final int status;

        Refusal(int status) {
            super(null, null, false, false);
            this.status = status;
        }
    }

    /** What the server needs of a request head. */
    private static final class Request {
        String method;
        String path;
        long contentLength = -1; // -1: none given
        boolean chunked;
        boolean keepAlive;
        boolean expectsContinue;
        String authorization; // null: none given
    }

    private final SSLSocketFactory tls;
    private final ServerSocket listener;
    private final Handler handler;
    private final int maxBodySize;
    private final int timeoutMillis;
    private final long timeoutNanos;
    private final int maxConnections;
    private final ExecutorService threads;
    private final Thread acceptor;

    private final Object lock = new Object();
    private final Set<Connection> connections = new HashSet<>(); // guarded by lock
    private boolean stopping; // guarded by lock

    /** Binds the port; start() then takes connections. */
    LoopbackHttpServer(SSLContext context, InetSocketAddress address, Handler handler,
            int maxBodySize, int timeoutMillis, int maxConnections) throws IOException {
        this.tls = context.getSocketFactory();
        this.handler = handler;
        this.maxBodySize = maxBodySize;
        this.timeoutMillis = timeoutMillis;
        this.timeoutNanos = TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
        this.maxConnections = maxConnections;
        listener = new ServerSocket();
        try {
            listener.bind(address, BACKLOG);
            // accept() returns at this interval, so that its thread also
            // serves as the watchdog.
            listener.setSoTimeout((int) WATCHDOG_MILLIS);
        } catch (IOException e) {
            listener.close();
            throw e;
        }
        // Daemon threads, so that the service never keeps the JVM from
        // ending: DestroyJavaVM waits for every thread that is not one.
        threads = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 30, TimeUnit.SECONDS,
                new SynchronousQueue<>(), runnable -> daemon(runnable, "tidewire-loopback-http"));
        acceptor = daemon(this::acceptLoop, "tidewire-loopback-accept");
    }

    void start() {
        acceptor.start();
    }

    int port() {
        return listener.getLocalPort();
    }

    /**
     * Stops taking connections and closes those that have no request under
     * way at once. Requests under way may finish for up to graceMillis (the
     * handler decides what they are answered); then every connection is
     * closed.
     */
    void stop(long graceMillis) {
        List<Connection> idle = new ArrayList<>();
        synchronized (lock) {
            if (stopping) {
                return;
            }
            stopping = true;
            for (Connection connection : connections) {
                if (!connection.isUnderWay()) {
                    idle.add(connection);
                }
            }
        }
        closeQuietly(listener);
        for (Connection connection : idle) {
            connection.abort();
        }
        List<Connection> left;
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(graceMillis);
        synchronized (lock) {
            long remaining;
            while (anyUnderWay() && (remaining = deadline - System.nanoTime()) > 0) {
                try {
                    TimeUnit.NANOSECONDS.timedWait(lock, remaining);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    break;
                }
            }
            left = new ArrayList<>(connections);
        }
        for (Connection connection : left) {
            connection.abort();
        }
        threads.shutdown();
        try {
            acceptor.join(TimeUnit.SECONDS.toMillis(STOP_TIMEOUT_SECONDS));
            if (acceptor.isAlive()
                    || !threads.awaitTermination(STOP_TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
                LoopbackPushService.log("a thread did not end in time");
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private boolean anyUnderWay() {
        for (Connection connection : connections) {
            if (connection.isUnderWay()) {
                return true;
            }
        }
        return false;
    }

    private void acceptLoop() {
        long nextCheck = System.nanoTime();
        Socket waiting = null; // accepted, not yet admitted: the limit is reached
        long waitingSince = 0;
        while (!listener.isClosed()) {
            try {
                if (waiting == null) {
                    waiting = listener.accept();
                    waitingSince = System.nanoTime();
                }
                if (admit(waiting)) {
                    waiting = null;
                } else if (System.nanoTime() - waitingSince - timeoutNanos > 0) {
                    closeQuietly(waiting); // no room came in time
                    waiting = null;
                }
            } catch (SocketTimeoutException e) {
                // Time for the watchdog.
            } catch (IOException | RuntimeException | OutOfMemoryError e) {
                if (listener.isClosed()) {
                    break;
                }
                // Out of file descriptors or memory, say: give connections
                // time to end rather than spin.
                LoopbackPushService.log("cannot take a connection: " + e);
                try {
                    Thread.sleep(WATCHDOG_MILLIS);
                } catch (InterruptedException interrupted) {
                    break;
                }
            }
            long now = System.nanoTime();
            if (now - nextCheck >= 0) {
                closeOverdue(now);
                nextCheck = now + TimeUnit.MILLISECONDS.toNanos(WATCHDOG_MILLIS);
            }
        }
        if (waiting != null) {
            closeQuietly(waiting);
        }
    }

    /**
     * Admits the socket, closing a connection that has waited long enough
     * to make room if it must; false, after waiting for room up to the
     * watchdog's interval, when there is none.
     */
    private boolean admit(Socket socket) {
        Connection evicted = null;
        Connection connection;
        synchronized (lock) {
            if (stopping) {
                closeQuietly(socket);
                return true;
            }
            if (connections.size() >= maxConnections) {
                evicted = evictable(System.nanoTime());
                if (evicted == null) {
                    try {
                        lock.wait(WATCHDOG_MILLIS); // forget() wakes this up
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                    if (stopping || connections.size() >= maxConnections) {
                        if (stopping) {
                            closeQuietly(socket);
                        }
                        return stopping;
                    }
                } else {
                    connections.remove(evicted);
                }
            }
            connection = new Connection(socket);
            connections.add(connection);
        }
        if (evicted != null) {
            evicted.abort();
        }
        try {
            threads.execute(connection);
        } catch (RejectedExecutionException | OutOfMemoryError e) {
            forget(connection);
            connection.abort();
        }
        return true;
    }

    /**
     * The connection to close for a new one, or null: first the one that
     * has waited longest for the first octet of its handshake, or for its
     * first request after the handshake, then the one
     * that has waited longest for a next request on a kept-alive
     * connection; the first two after STALLED_EVICTION_AGE_MILLIS, the
     * last after EVICTION_AGE_MILLIS. Never one that reads or answers a
     * request.
     */
    private Connection evictable(long now) { // lock held
        long stalledAge = TimeUnit.MILLISECONDS.toNanos(Math.min(STALLED_EVICTION_AGE_MILLIS, timeoutMillis));
        long age = TimeUnit.MILLISECONDS.toNanos(Math.min(EVICTION_AGE_MILLIS, timeoutMillis));
        Connection fresh = null;
        Connection stalled = null;
        Connection kept = null;
        for (Connection connection : connections) {
            long waited = now - connection.waitingSince;
            if (waited < stalledAge || (connection.phase == Phase.IDLE && connection.answered > 0 && waited < age)) {
                continue;
            }
            if ((connection.phase == Phase.HANDSHAKE && !connection.heard)
                    || (connection.phase == Phase.IDLE && connection.answered == 0)) {
                fresh = older(fresh, connection);
            } else if ((connection.phase == Phase.HANDSHAKE && !connection.hello)
                    || connection.phase == Phase.HEAD) {
                stalled = older(stalled, connection);
            } else if (connection.phase == Phase.IDLE) {
                kept = older(kept, connection);
            }
        }
        return fresh != null ? fresh : stalled != null ? stalled : kept;
    }

    private static Connection older(Connection oldest, Connection connection) { // lock held
        return oldest == null || connection.waitingSince - oldest.waitingSince < 0 ? connection
                                                                                   : oldest;
    }

    private void closeOverdue(long now) {
        List<Connection> overdue = new ArrayList<>();
        synchronized (lock) {
            for (Connection connection : connections) {
                if (!connection.handing && now - connection.deadline > 0) {
                    overdue.add(connection);
                }
            }
        }
        for (Connection connection : overdue) {
            connection.abort();
        }
    }

    private void forget(Connection connection) {
        synchronized (lock) {
            connections.remove(connection);
            lock.notifyAll();
        }
    }

    private final class Connection implements Runnable {
        private final Socket socket;
        private Phase phase = Phase.HANDSHAKE; // guarded by lock
        private long deadline; // guarded by lock; System.nanoTime() when time is up
        /**
         * Guarded by lock: when the connection began its handshake, its
         * wait for a request, or its request's head.
         */
        private long waitingSince;
        /** The deadline of the handshake and first request together. */
        private final long firstDeadline;
        /** Guarded by lock: the handshake's first octet has come. */
        private boolean heard;
        /**
         * Guarded by lock: the handshake's first record has come whole;
         * from then on it is under way, and never closed for another.
         */
        private boolean hello;
        /** Guarded by lock: the requests answered so far. */
        private int answered;
        /** Guarded by lock: the service has the request; the watchdog leaves the connection be. */
        private boolean handing;
        /** TLS handshakes completed; a second one is a renegotiation. */
        private final AtomicInteger handshakes = new AtomicInteger();

        Connection(Socket socket) {
            this.socket = socket;
            waitingSince = System.nanoTime();
            // The handshake and the first request share one deadline; the
            // handshake's first record has a shorter one of its own.
            firstDeadline = waitingSince + timeoutNanos;
            deadline = waitingSince
                    + Math.min(timeoutNanos, TimeUnit.MILLISECONDS.toNanos(HELLO_TIMEOUT_MILLIS));
        }

        /** Closes the socket under the TLS layer: a read or write blocked on it fails at once. */
        void abort() {
            closeQuietly(socket);
        }

        boolean isUnderWay() { // lock held
            return phase == Phase.HEAD || phase == Phase.REQUEST || phase == Phase.ANSWER;
        }

        /** Enters the phase; false when the server stops and the connection is to end instead. */
        private boolean enter(Phase next, long nextDeadline) {
            synchronized (lock) {
                if (stopping && next == Phase.IDLE) {
                    return false;
                }
                phase = next;
                deadline = nextDeadline;
                lock.notifyAll();
                return true;
            }
        }

        @Override
        public void run() {
            SSLSocket secure = null;
            try {
                socket.setTcpNoDelay(true);
                // The watchdog's deadlines rule; this catches a stalled read
                // should the watchdog ever fail.
                socket.setSoTimeout(timeoutMillis);
                // A client whose ClientHello has come is not closed for
                // another: a loaded machine may take more than a moment
                // to answer it.
                byte[] first = readHello(socket.getInputStream());
                if (first == null) {
                    return;
                }
                synchronized (lock) {
                    hello = true;
                    deadline = firstDeadline;
                }
                secure = (SSLSocket) tls.createSocket(socket, new ByteArrayInputStream(first), true);
                secure.setUseClientMode(false);
                // RFC 5746 makes renegotiation safe, not cheap: a client
                // could have the server do full handshakes without end. The
                // service also asks the JDK to refuse them; should it run
                // in a JVM that decided otherwise, the connection ends.
                secure.addHandshakeCompletedListener(event -> {
                    if (handshakes.incrementAndGet() > 1) {
                        abort();
                    }
                });
                secure.startHandshake();
                serve(secure);
            } catch (IOException | RuntimeException e) {
                // Closed by the client, the watchdog or stop(), or not TLS:
                // there is no one to answer.
            } catch (OutOfMemoryError e) {
                LoopbackPushService.log("connection dropped: " + e);
            } finally {
                // Closing sends a TLS alert, which must not block either.
                enter(Phase.CLOSING, System.nanoTime() + DRAIN_NANOS);
                closeQuietly(secure != null ? secure : socket);
                closeQuietly(socket);
                forget(this);
            }
        }

        /**
         * The first TLS record, read here so that a client that stalls
         * inside it is told from a handshake under way; null at the end of
         * the stream. What is not a handshake record of a possible size is
         * returned as far as read, for the TLS layer to refuse.
         */
        private byte[] readHello(InputStream in) throws IOException {
            byte[] header = new byte[5];
            int done = 0;
            while (done < header.length) {
                int count = in.read(header, done, header.length - done);
                if (count < 0) {
                    return null;
                }
                if (done == 0) {
                    synchronized (lock) {
                        heard = true;
                    }
                }
                done += count;
                if (header[0] != 0x16) { // RFC 8446, section 5.1: handshake
                    return Arrays.copyOf(header, done);
                }
            }
            int length = ((header[3] & 0xff) << 8) | (header[4] & 0xff);
            if (length > MAX_RECORD_SIZE) {
                return header;
            }
            byte[] record = Arrays.copyOf(header, header.length + length);
            while (done < record.length) {
                int count = in.read(record, done, record.length - done);
                if (count < 0) {
                    return null;
                }
                done += count;
            }
            return record;
        }

        private void serve(SSLSocket secure) throws IOException {
            Input in = new Input(secure.getInputStream());
            OutputStream out = new BufferedOutputStream(secure.getOutputStream(), 1024);
            long requestDeadline;
            requestDeadline = firstDeadline; // the first request shares the handshake's
            synchronized (lock) {
                waitingSince = System.nanoTime();
            }
            for (;;) {
                // The whole request, including the wait for its first
                // octet, must come within the timeout: its deadline is set
                // here and not moved when the request begins.
                if (!enter(Phase.IDLE, requestDeadline) || !in.await()) {
                    return;
                }
                synchronized (lock) {
                    waitingSince = System.nanoTime(); // a head that stalls may be closed for another
                }
                enter(Phase.HEAD, requestDeadline);
                if (!serveRequest(in, out, requestDeadline)) {
                    return;
                }
                long now = System.nanoTime();
                synchronized (lock) {
                    ++answered;
                    waitingSince = now;
                }
                requestDeadline = now + timeoutNanos;
            }
        }

        /** Reads and answers one request; true when the connection stays open for another. */
        private boolean serveRequest(Input in, OutputStream out, long requestDeadline)
                throws IOException {
            Request request;
            byte[] body;
            try {
                request = readHead(in);
                enter(Phase.REQUEST, requestDeadline);
                Response refusal = ask(() -> handler.head(LoopbackHttpServer.this,
                        request.method, request.path, request.authorization));
                if (refusal != null) {
                    refuse(in, out, refusal);
                    return false;
                }
                if (request.contentLength > maxBodySize) {
                    throw new Refusal(413); // RFC 9110, section 15.5.14
                }
                if (request.expectsContinue) {
                    // RFC 9110, section 10.1.1: the body is welcome.
                    out.write("HTTP/1.1 100 Continue\r\n\r\n".getBytes(StandardCharsets.US_ASCII));
                    out.flush();
                }
                body = request.chunked ? in.readChunked(maxBodySize)
                                       : in.read((int) Math.max(request.contentLength, 0));
            } catch (Refusal refusal) {
                refuse(in, out, new Response(refusal.status));
                return false;
            }
            // From here the message is the service's: the connection stays
            // open until its answer is written, whatever the watchdog or a
            // new connection would want.
            synchronized (lock) {
                phase = Phase.ANSWER;
                handing = true;
                lock.notifyAll();
            }
            Response response;
            try {
                response = ask(() -> handler.post(LoopbackHttpServer.this, request.path, body));
            } finally {
                synchronized (lock) {
                    handing = false;
                    deadline = System.nanoTime() + timeoutNanos; // for writing the answer
                }
            }
            boolean keepAlive;
            synchronized (lock) {
                keepAlive = request.keepAlive && !stopping;
            }
            try {
                write(out, response, !keepAlive);
            } finally {
                if (response.written != null) {
                    response.written.run();
                }
            }
            return keepAlive;
        }

        /** What the handler answers; 500 if it fails, which is a fault of the service. */
        private Response ask(Supplier<Response> call) {
            try {
                return call.get();
            } catch (RuntimeException e) {
                LoopbackPushService.log("request failed: " + e);
                return new Response(500);
            }
        }

        /**
         * Answers and closes: what the client still sends is read and
         * dropped first, so that its TCP stack does not get a reset that
         * discards the answer before the client has read it.
         */
        private void refuse(Input in, OutputStream out, Response response) throws IOException {
            enter(Phase.CLOSING, System.nanoTime() + DRAIN_NANOS);
            write(out, response, true);
            in.drain(MAX_DRAIN_SIZE);
        }
    }

    private static void write(OutputStream out, Response response, boolean close)
            throws IOException {
        StringBuilder head = new StringBuilder(256);
        head.append("HTTP/1.1 ").append(response.status).append(' ')
                .append(reason(response.status)).append("\r\n");
        head.append("Date: ").append(HTTP_DATE.format(ZonedDateTime.now(ZoneOffset.UTC)))
                .append("\r\n");
        for (String[] field : response.fields) {
            head.append(field[0]).append(": ").append(field[1]).append("\r\n");
        }
        head.append("Content-Length: 0\r\n");
        if (close) {
            head.append("Connection: close\r\n");
        }
        head.append("\r\n");
        out.write(head.toString().getBytes(StandardCharsets.ISO_8859_1));
        out.flush();
    }

    private static String reason(int status) {
        switch (status) {
        case 201: return "Created";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Status " + status;
        }
    }

    /** The request line and header fields (RFC 9112, sections 2 to 6). */
    private static Request readHead(Input in) throws IOException, Refusal {
        long start = in.consumed;
        String requestLine;
        do { // RFC 9112, section 2.2: empty lines before a request line are ignored
            requestLine = in.readLine(headBudget(in, start, 414), 414);
        } while (requestLine.isEmpty());
        String[] parts = requestLine.split(" ", -1);
        if (parts.length != 3 || !isToken(parts[0]) || parts[1].isEmpty()
                || !isVisible(parts[1])) {
            throw new Refusal(400);
        }
        Request request = new Request();
        request.method = parts[0];
        request.path = path(parts[1]);
        boolean http11;
        if (parts[2].equals("HTTP/1.1")) {
            http11 = true;
        } else if (parts[2].equals("HTTP/1.0")) {
            http11 = false;
        } else {
            throw new Refusal(parts[2].matches("HTTP/[0-9]\\.[0-9]") ? 505 : 400);
        }

        Map<String, List<String>> fields = new HashMap<>();
        for (int count = 0;; ++count) {
            String line = in.readLine(headBudget(in, start, 431), 431);
            if (line.isEmpty()) {
                break;
            }
            if (count == MAX_HEADER_FIELDS) {
                throw new Refusal(431); // RFC 6585, section 5
            }
            int colon = line.indexOf(':');
            // RFC 9112, sections 5.1 and 5.2: no white space before the
            // colon, no obsolete line folding.
            if (colon <= 0 || !isToken(line.substring(0, colon))) {
                throw new Refusal(400);
            }
            String value = line.substring(colon + 1).trim();
            if (value.indexOf('\0') >= 0) { // RFC 9110, section 5.5
                throw new Refusal(400);
            }
            fields.computeIfAbsent(line.substring(0, colon).toLowerCase(Locale.ROOT),
                    name -> new ArrayList<>()).add(value);
        }

        // RFC 9112, section 3.2: a request without Host (HTTP/1.1), with
        // more than one, or with one that is not a host and port is refused.
        List<String> hosts = fields.get("host");
        if (hosts == null ? http11 : hosts.size() != 1 || !isHost(hosts.get(0))) {
            throw new Refusal(400);
        }

        List<String> authorizations = fields.get("authorization");
        if (authorizations != null) {
            if (authorizations.size() != 1) {
                throw new Refusal(400); // RFC 9110, section 11.6.2: one set of credentials
            }
            request.authorization = authorizations.get(0);
        }

        List<String> codings = listValues(fields.get("transfer-encoding"));
        List<String> lengths = fields.get("content-length"); // null: none given
        if (fields.containsKey("transfer-encoding") && codings.isEmpty()) {
            // An empty Transfer-Encoding names no coding, and a server that
            // took it for none would frame the body otherwise than a proxy
            // that refused it (RFC 9112, section 6.1).
            throw new Refusal(400);
        }
        if (!codings.isEmpty()) {
            // RFC 9112, sections 6.1 and 6.3: a Transfer-Encoding in an
            // HTTP/1.0 request, beside a Content-Length, or that does not
            // end in chunked leaves the body's length in doubt.
            if (!http11 || lengths != null
                    || !codings.get(codings.size() - 1).equalsIgnoreCase("chunked")) {
                throw new Refusal(400);
            }
            if (codings.size() > 1) {
                throw new Refusal(501); // a coding over chunked that is not decoded here
            }
            request.chunked = true;
        } else if (lengths != null) {
            // RFC 9110, section 8.6: the same length repeated, in fields or
            // in a list, is one length. Anything else is refused (RFC 9112,
            // section 6.3): an empty value too, which a server that took it
            // for no length would read the body of as the next request.
            String length = null;
            for (String value : lengths) {
                for (String member : value.split(",", -1)) {
                    member = member.trim();
                    if (!member.matches("[0-9]+") || (length != null && !member.equals(length))) {
                        throw new Refusal(400);
                    }
                    length = member;
                }
            }
            String digits = length.replaceFirst("^0+(?=.)", "");
            request.contentLength = digits.length() > 18 ? Long.MAX_VALUE : Long.parseLong(digits);
        }
        request.keepAlive = http11;
        for (String option : listValues(fields.get("connection"))) {
            if (option.equalsIgnoreCase("close")) {
                request.keepAlive = false;
            }
        }
        for (String expectation : listValues(fields.get("expect"))) {
            if (http11 && expectation.equalsIgnoreCase("100-continue")) {
                request.expectsContinue = true;
            }
        }
        return request;
    }

    /** What the head may still take; a refusal with status when nothing. */
    private static int headBudget(Input in, long start, int status) throws Refusal {
        long left = MAX_HEAD_SIZE - (in.consumed - start);
        if (left <= 0) {
            throw new Refusal(status);
        }
        return (int) left;
    }

    /** The path of an origin-form or absolute-form target (RFC 9112, section 3.2), without its query. */
    private static String path(String target) throws Refusal {
        String path;
        if (target.startsWith("/")) {
            path = target;
        } else {
            String lower = target.toLowerCase(Locale.ROOT);
            int scheme = lower.startsWith("https://") ? 8 : lower.startsWith("http://") ? 7 : -1;
            if (scheme < 0) {
                throw new Refusal(400);
            }
            int slash = target.indexOf('/', scheme);
            path = slash < 0 ? "/" : target.substring(slash);
        }
        int query = path.indexOf('?');
        return query < 0 ? path : path.substring(0, query);
    }

    /** The members of comma-separated field values, trimmed, empty ones left out. */
    private static List<String> listValues(List<String> values) {
        List<String> members = new ArrayList<>();
        if (values != null) {
            for (String value : values) {
                for (String member : value.split(",")) {
                    member = member.trim();
                    if (!member.isEmpty()) {
                        members.add(member);
                    }
                }
            }
        }
        return members;
    }

    /** uri-host [ ":" port ] (RFC 9110, section 7.2; RFC 3986, section 3.2.2). */
    private static boolean isHost(String value) {
        return HOST_FIELD.matcher(value).matches();
    }

    /** RFC 9110, section 5.6.2. */
    private static boolean isToken(String text) {
        if (text.isEmpty()) {
            return false;
        }
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            boolean alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')
                    || (c >= 'A' && c <= 'Z');
            if (!alphanumeric && "!#$%&'*+-.^_`|~".indexOf(c) < 0) {
                return false;
            }
        }
        return true;
    }

    private static boolean isVisible(String text) {
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            if (c <= ' ' || c == 0x7f) {
                return false;
            }
        }
        return true;
    }

    /** A buffered reader of a connection's octets, with the bounds of each step. */
    private static final class Input {
        private final InputStream in;
        private final byte[] buffer = new byte[16 * 1024]; // more than a head may take
        private int position;
        private int limit;
        long consumed; // octets taken so far

        Input(InputStream in) {
            this.in = in;
        }

        /** Waits for an octet; false at the end of the stream. */
        boolean await() throws IOException {
            return position < limit || fill();
        }

        private boolean fill() throws IOException {
            if (position == limit) {
                position = limit = 0;
            } else if (limit == buffer.length) {
                System.arraycopy(buffer, position, buffer, 0, limit - position);
                limit -= position;
                position = 0;
            }
            int count = in.read(buffer, limit, buffer.length - limit);
            if (count < 0) {
                return false;
            }
            limit += count;
            return true;
        }

        /**
         * A line without its LF and a CR before it; a refusal with status
         * when it takes more than max octets. A bare CR or a NUL is refused
         * with 400 (RFC 9112, section 2.2).
         */
        String readLine(int max, int status) throws IOException, Refusal {
            int scanned = 0;
            for (;;) {
                for (int i = position + scanned; i < limit; ++i) {
                    if (buffer[i] != '\n') {
                        continue;
                    }
                    if (i - position + 1 > max) {
                        throw new Refusal(status);
                    }
                    int end = i > position && buffer[i - 1] == '\r' ? i - 1 : i;
                    String line = new String(buffer, position, end - position,
                            StandardCharsets.ISO_8859_1);
                    consumed += i + 1 - position;
                    position = i + 1;
                    if (line.indexOf('\r') >= 0) {
                        throw new Refusal(400);
                    }
                    return line;
                }
                scanned = limit - position;
                if (scanned >= max) {
                    throw new Refusal(status);
                }
                if (!fill()) {
                    throw new EOFException();
                }
            }
        }

        /** Exactly count octets. */
        byte[] read(int count) throws IOException {
            byte[] bytes = new byte[count];
            int done = 0;
            while (done < count) {
                if (position == limit && !fill()) {
                    throw new EOFException();
                }
                int step = Math.min(count - done, limit - position);
                System.arraycopy(buffer, position, bytes, done, step);
                position += step;
                done += step;
            }
            consumed += count;
            return bytes;
        }

        /** A chunked body (RFC 9112, section 7.1), decoded; 413 beyond maxSize. */
        byte[] readChunked(int maxSize) throws IOException, Refusal {
            ByteArrayOutputStream body = new ByteArrayOutputStream();
            for (;;) {
                String line = readLine(1024, 400);
                // RFC 9112, section 7.1: hex digits, then extensions only;
                // no space or control character before or inside the size.
                int digits = 0;
                while (digits < line.length() && Character.digit(line.charAt(digits), 16) >= 0
                        && line.charAt(digits) < 0x80) {
                    ++digits;
                }
                if (digits == 0 || !CHUNK_EXTENSIONS.matcher(line.substring(digits)).matches()) {
                    throw new Refusal(400);
                }
                String size = line.substring(0, digits);
                size = size.replaceFirst("^0+(?=.)", "");
                if (size.length() > 8) {
                    throw new Refusal(413);
                }
                long chunkSize = Long.parseLong(size, 16);
                if (chunkSize == 0) {
                    break;
                }
                if (body.size() + chunkSize > maxSize) {
                    throw new Refusal(413);
                }
                body.write(read((int) chunkSize));
                if (!readLine(2, 400).isEmpty()) {
                    throw new Refusal(400);
                }
            }
            // The trailer section (RFC 9112, section 7.1.2) is read and dropped.
            long start = consumed;
            while (!readLine(headBudget(this, start, 431), 431).isEmpty()) {
                // nothing kept
            }
            return body.toByteArray();
        }

        /** Reads and drops up to max octets, until the end of the stream or an error. */
        void drain(long max) {
            long dropped = limit - position;
            position = limit = 0;
            try {
                while (dropped < max && fill()) {
                    dropped += limit;
                    position = limit = 0;
                }
            } catch (IOException e) {
                // The client is gone or the watchdog closed the connection.
            }
        }
    }

    private static Thread daemon(Runnable runnable, String name) {
        Thread thread = new Thread(runnable, name);
        thread.setDaemon(true);
        return thread;
    }

    private static void closeQuietly(Closeable closeable) {
        try {
            closeable.close();
        } catch (IOException | RuntimeException e) {
            // Nothing more to do with it.
        }
    }
}
