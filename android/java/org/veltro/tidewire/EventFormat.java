// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.zip.CRC32;

/**
 * How one stored event is written in bytes, and read back only when the
 * bytes are exactly what {@link #encode} made: a CRC-32 over the rest, and
 * every field within its limit.
 */
final class EventFormat {
    // Limits of what a file may hold. Distributors send at most 4096 bytes
    // of message and 1000 bytes of endpoint; the rest is headroom.
    static final int MAX_TEXT_CHARS = 8192;
    static final int MAX_BODY_BYTES = 32 * 1024;
    static final int MAX_FILE_BYTES = 64 * 1024;

    private static final int MAGIC = 0x54574556; // "TWEV"
    private static final int VERSION = 1;

    // A batch: several messages of one token committed by one write.
    private static final int BATCH_MAGIC = 0x54574542; // "TWEB"
    private static final int BATCH_VERSION = 1;
    /** At most this many events, and bytes, in one batch. */
    static final int MAX_BATCH_EVENTS = 64;
    static final int MAX_BATCH_BYTES = 1024 * 1024;

    private EventFormat() {
    }

    /** The CRC-32 that ends an encoded event. */
    static int crcOf(byte[] content) {
        return ByteBuffer.wrap(content, content.length - 4, 4).getInt();
    }

    //
    // "TWEV", version (1 byte), action (1 byte), time (8 bytes), token, text,
    // id (each a 4-byte count of UTF-16 code units, -1 for null, and the code
    // units), message (a 4-byte count of bytes, -1 for null, and the bytes),
    // then the CRC-32 of everything before it. Big-endian throughout. Text is
    // kept as UTF-16 so that every Java string comes back as it was.

    static byte[] encode(EventStore.Event event) throws IOException {
        // Only what decode() reads back: a file it would drop later would
        // cost an event that was reported stored, and a message acknowledged.
        if (!valid(event.action, event.token, event.text, event.bytes)) {
            throw new IllegalArgumentException("not an event");
        }
        // Sized for the whole event: no copy as it grows, none at the end.
        Buffer buffer = new Buffer(4 + 1 + 1 + 8 + 3 * 4 + 2 * (length(event.token) + length(event.text)
                + length(event.id)) + 4 + (event.bytes == null ? 0 : event.bytes.length) + 4);
        DataOutputStream out = new DataOutputStream(buffer);
        out.writeInt(MAGIC);
        out.writeByte(VERSION);
        out.writeByte(event.action);
        out.writeLong(event.time);
        writeText(out, event.token);
        writeText(out, event.text);
        writeText(out, event.id);
        if (event.bytes == null) {
            out.writeInt(-1);
        } else {
            if (event.bytes.length > MAX_BODY_BYTES) {
                throw new IllegalArgumentException("a message of " + event.bytes.length + " bytes is too large");
            }
            out.writeInt(event.bytes.length);
            out.write(event.bytes);
        }
        out.flush();
        // Each field within its limit can still add up to more than a file
        // that decode() reads.
        if (buffer.size() + 4 > MAX_FILE_BYTES) {
            throw new IllegalArgumentException("an event of " + (buffer.size() + 4) + " bytes is too large");
        }
        CRC32 crc = new CRC32();
        crc.update(buffer.array(), 0, buffer.size());
        out.writeInt((int) crc.getValue());
        out.flush();
        return buffer.bytes();
    }

    private static int length(String text) {
        return text == null ? 0 : text.length();
    }

    // A ByteArrayOutputStream whose bytes are read where they are.
    private static final class Buffer extends ByteArrayOutputStream {
        Buffer(int size) {
            super(size);
        }

        byte[] array() {
            return buf;
        }

        // The bytes written; the array itself when they fill it.
        byte[] bytes() {
            return count == buf.length ? buf : toByteArray();
        }
    }

    private static void writeText(DataOutputStream out, String text) throws IOException {
        if (text == null) {
            out.writeInt(-1);
            return;
        }
        if (text.length() > MAX_TEXT_CHARS) {
            throw new IllegalArgumentException("a text of " + text.length() + " characters is too long");
        }
        out.writeInt(text.length());
        out.writeChars(text);
    }

    /** The event in a file, or null when the file is not one that {@link #encode} made. */
    static EventStore.Event readFile(File file) {
        byte[] content = readBytes(file);
        return content == null ? null : decode(content);
    }

    /** The bytes of a file that may hold an event; null for any other. */
    static byte[] readBytes(File file) {
        return DurableFile.readBounded(file, MAX_FILE_BYTES);
    }

    //
    // A batch: "TWEB", version (1 byte), a count (4 bytes), then for each
    // event its sequence number (8 bytes), its length (4 bytes) and the
    // bytes encode() made of it (with their own CRC-32); then the CRC-32 of
    // everything before it. Big-endian.

    /** One event of a batch: its place in the arrival order and its bytes as {@link #encode} made them. */
    static final class Part {
        final long sequence;
        final byte[] encoded;

        Part(long sequence, byte[] encoded) {
            this.sequence = sequence;
            this.encoded = encoded;
        }
    }

    static byte[] encodeBatch(java.util.List<Part> parts) {
        int length = 4 + 1 + 4 + 4;
        for (Part p : parts) {
            length += 12 + p.encoded.length;
        }
        if (parts.isEmpty() || parts.size() > MAX_BATCH_EVENTS || length > MAX_BATCH_BYTES) {
            throw new IllegalArgumentException("not a batch");
        }
        ByteBuffer out = ByteBuffer.allocate(length);
        out.putInt(BATCH_MAGIC).put((byte) BATCH_VERSION).putInt(parts.size());
        for (Part p : parts) {
            out.putLong(p.sequence).putInt(p.encoded.length).put(p.encoded);
        }
        CRC32 crc = new CRC32();
        crc.update(out.array(), 0, length - 4);
        out.putInt((int) crc.getValue());
        return out.array();
    }

    /**
     * The events of a batch, in increasing order of sequence, each one that
     * {@link #decode} reads; null for any bytes that {@link #encodeBatch}
     * did not make.
     */
    static java.util.List<Part> decodeBatch(byte[] data) {
        if (data == null || data.length < 4 + 1 + 4 + 4 || data.length > MAX_BATCH_BYTES) {
            return null;
        }
        int bodyLength = data.length - 4;
        CRC32 crc = new CRC32();
        crc.update(data, 0, bodyLength);
        ByteBuffer in = ByteBuffer.wrap(data, 0, bodyLength);
        if (ByteBuffer.wrap(data, bodyLength, 4).getInt() != (int) crc.getValue() || in.getInt() != BATCH_MAGIC
                || in.get() != BATCH_VERSION) {
            return null;
        }
        int count = in.getInt();
        if (count < 1 || count > MAX_BATCH_EVENTS) {
            return null;
        }
        java.util.List<Part> parts = new java.util.ArrayList<>();
        long previous = -1;
        for (int i = 0; i < count; i++) {
            if (in.remaining() < 12) {
                return null;
            }
            long sequence = in.getLong();
            int length = in.getInt();
            if (sequence <= previous || length < 8 || length > in.remaining()) {
                return null;
            }
            byte[] encoded = new byte[length];
            in.get(encoded);
            if (decode(encoded) == null) {
                return null;
            }
            parts.add(new Part(sequence, encoded));
            previous = sequence;
        }
        return in.remaining() == 0 ? parts : null;
    }

    //
    // A log: "TWEL" and a version (1 byte), then records, each commit's
    // appended to the end: an event's sequence number (8 bytes), its length
    // (4 bytes), the bytes encode() made of it, and a CRC-32 of the record's
    // bytes before it. Big-endian. A record that is cut or does not check
    // ends the log: what a writer that died or failed left at its end.

    private static final int LOG_MAGIC = 0x5457454c; // "TWEL"
    private static final int LOG_VERSION = 1;
    static final int LOG_HEADER_BYTES = 5;

    static byte[] logHeader() {
        return ByteBuffer.allocate(LOG_HEADER_BYTES).putInt(LOG_MAGIC).put((byte) LOG_VERSION).array();
    }

    /** The records of {@code parts}, in the order given, as a log holds them. */
    static byte[] encodeLogRecords(java.util.List<Part> parts) {
        int length = 0;
        for (Part p : parts) {
            length += 16 + p.encoded.length;
        }
        ByteBuffer out = ByteBuffer.allocate(length);
        CRC32 crc = new CRC32();
        for (Part p : parts) {
            int start = out.position();
            out.putLong(p.sequence).putInt(p.encoded.length).put(p.encoded);
            crc.reset();
            crc.update(out.array(), start, out.position() - start);
            out.putInt((int) crc.getValue());
        }
        return out.array();
    }

    /** What a log holds: its whole records, and where the last of them ends. */
    static final class LogContent {
        final java.util.List<Part> parts = new java.util.ArrayList<>();
        long end;
    }

    /**
     * The whole records of a log from {@code offset} of the file (its
     * header when 0), {@code data} being the file's bytes from there on,
     * each with a sequence number above {@code previous} and one that
     * {@link #decode} reads, at most {@code room} of them; null when the
     * header is not a log's.
     */
    static LogContent decodeLog(byte[] data, long offset, long previous, int room) {
        if (data == null) {
            return null;
        }
        ByteBuffer in = ByteBuffer.wrap(data);
        if (offset == 0 && (data.length < LOG_HEADER_BYTES || in.getInt() != LOG_MAGIC || in.get() != LOG_VERSION)) {
            return null;
        }
        LogContent content = new LogContent();
        CRC32 crc = new CRC32();
        while (content.parts.size() < room && in.remaining() >= 16) {
            int start = in.position();
            long sequence = in.getLong();
            int length = in.getInt();
            if (sequence <= previous || length < 8 || length > MAX_FILE_BYTES || length > in.remaining() - 4) {
                break;
            }
            crc.reset();
            crc.update(data, start, 12 + length);
            byte[] encoded = new byte[length];
            in.get(encoded);
            if (in.getInt() != (int) crc.getValue() || decode(encoded) == null) {
                break;
            }
            content.parts.add(new Part(sequence, encoded));
            previous = sequence;
        }
        content.end = offset + (offset == 0 ? LOG_HEADER_BYTES : 0);
        for (Part p : content.parts) {
            content.end += 16 + p.encoded.length;
        }
        return content;
    }

    /** The bytes of a log file from {@code offset} on; null when it is not a regular file or cannot be read. */
    static byte[] readLogBytes(File file, long offset) {
        return DurableFile.readBounded(file, offset, MAX_BATCH_BYTES);
    }

    /** The bytes of a file that may hold a batch; null for any other. */
    static byte[] readBatchBytes(File file) {
        return DurableFile.readBounded(file, MAX_BATCH_BYTES);
    }

    /** The event that {@link #encode} made these bytes from, or null for any other bytes. */
    static EventStore.Event decode(byte[] data) {
        if (data == null || data.length < 4 + 4 || data.length > MAX_FILE_BYTES) {
            return null;
        }
        int bodyLength = data.length - 4;
        CRC32 crc = new CRC32();
        crc.update(data, 0, bodyLength);
        int stored = (data[bodyLength] & 0xff) << 24 | (data[bodyLength + 1] & 0xff) << 16
                | (data[bodyLength + 2] & 0xff) << 8 | (data[bodyLength + 3] & 0xff);
        if (stored != (int) crc.getValue()) {
            return null;
        }
        DataInputStream in = new DataInputStream(new ByteArrayInputStream(data, 0, bodyLength));
        try {
            if (in.readInt() != MAGIC || in.readUnsignedByte() != VERSION) {
                return null;
            }
            int action = in.readUnsignedByte();
            long time = in.readLong();
            String token = readText(in);
            String text = readText(in);
            String id = readText(in);
            int length = in.readInt();
            byte[] message = null;
            if (length >= 0) {
                if (length > MAX_BODY_BYTES || length > in.available()) {
                    return null;
                }
                message = new byte[length];
                in.readFully(message);
            } else if (length != -1) {
                return null;
            }
            if (in.available() != 0 || !valid(action, token, text, message)) {
                return null;
            }
            return new EventStore.Event(action, token, text, id, message, time);
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static String readText(DataInputStream in) throws IOException {
        int length = in.readInt();
        if (length == -1) {
            return null;
        }
        if (length < 0 || length > MAX_TEXT_CHARS || length > in.available() / 2) {
            throw new IOException("bad text length");
        }
        char[] chars = new char[length];
        for (int i = 0; i < length; i++) {
            chars[i] = in.readChar();
        }
        return new String(chars);
    }

    // What MessageReceiver stores: a token always, an endpoint with
    // NEW_ENDPOINT, a message with MESSAGE and nothing of either elsewhere.
    private static boolean valid(int action, String token, String text, byte[] message) {
        if (token == null || token.isEmpty()) {
            return false;
        }
        switch (action) {
        case EventStore.NEW_ENDPOINT:
            return text != null && !text.isEmpty() && message == null;
        case EventStore.REGISTRATION_FAILED:
            return message == null;
        case EventStore.UNREGISTERED:
        case EventStore.TEMP_UNAVAILABLE:
            return text == null && message == null;
        case EventStore.MESSAGE:
            return text == null && message != null;
        default:
            return false;
        }
    }
}
