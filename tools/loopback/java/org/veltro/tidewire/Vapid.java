// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.security.AlgorithmParameters;
import java.security.GeneralSecurityException;
import java.security.KeyFactory;
import java.security.PublicKey;
import java.security.Signature;
import java.security.spec.ECGenParameterSpec;
import java.security.spec.ECParameterSpec;
import java.security.spec.ECPoint;
import java.security.spec.ECPublicKeySpec;
import java.util.Arrays;
import java.util.Base64;
import java.util.HashMap;
import java.util.Locale;
import java.util.Map;

/**
 * Voluntary Application Server Identification (RFC 8292) as a push service
 * checks it for a subscription that was made with an application server's
 * key: the "vapid" authentication scheme, whose "k" is that key and whose
 * "t" is a JWT signed with it (ES256), for the endpoint's origin, not
 * expired and not valid for more than 24 hours.
 */
final class Vapid {
    /** What the check found; the status a push service answers with, 0 when it passes. */
    static final class Outcome {
        final int status;
        final String reason;

        Outcome(int status, String reason) {
            this.status = status;
            this.reason = reason;
        }
    }

    static final Outcome PASSED = new Outcome(0, null);
    /** RFC 8292, section 2: "exp" no further than 24 hours from the request. */
    static final long MAX_VALIDITY_SECONDS = 24 * 60 * 60;

    private Vapid() {
    }

    /**
     * The key of a registration: 65 octets, an uncompressed P-256 point, in
     * base64url (padding and standard base64 taken too); null when it is
     * not one.
     */
    static PublicKey publicKey(String text) {
        byte[] point = decode(text);
        if (point == null || point.length != 65 || point[0] != 4) {
            return null;
        }
        try {
            AlgorithmParameters parameters = AlgorithmParameters.getInstance("EC");
            parameters.init(new ECGenParameterSpec("secp256r1"));
            ECParameterSpec curve = parameters.getParameterSpec(ECParameterSpec.class);
            ECPoint w = new ECPoint(new BigInteger(1, Arrays.copyOfRange(point, 1, 33)),
                    new BigInteger(1, Arrays.copyOfRange(point, 33, 65)));
            // The provider refuses a point that is not on the curve.
            return KeyFactory.getInstance("EC").generatePublic(new ECPublicKeySpec(w, curve));
        } catch (GeneralSecurityException | IllegalArgumentException e) {
            return null;
        }
    }

    /**
     * Checks the Authorization field of a message to a subscription made
     * with key (its 65 octets in {@code encodedKey}); audience is the
     * endpoint's origin. 401 without vapid authentication, 403 when it does
     * not hold (RFC 8292, section 4.2).
     */
    static Outcome check(String authorization, PublicKey key, byte[] encodedKey, String audience,
            long nowSeconds) {
        if (authorization == null) {
            return new Outcome(401, "no vapid authentication");
        }
        Map<String, String> parameters = parameters(authorization);
        if (parameters == null) {
            return new Outcome(401, "no vapid authentication");
        }
        String token = parameters.get("t");
        byte[] k = decode(parameters.get("k"));
        if (token == null || k == null) {
            return new Outcome(403, "vapid authentication without t or k");
        }
        if (!Arrays.equals(k, encodedKey)) {
            return new Outcome(403, "the key in k is not the subscription's");
        }
        String[] parts = token.split("\\.", -1);
        if (parts.length != 3) {
            return new Outcome(403, "t is not a signed JWT");
        }
        Map<String, Object> header = Json.object(decode(parts[0]));
        Map<String, Object> claims = Json.object(decode(parts[1]));
        byte[] signature = decode(parts[2]);
        if (header == null || claims == null || signature == null) {
            return new Outcome(403, "t is not a signed JWT");
        }
        // RFC 8292, section 2: ES256 (RFC 7518, section 3.4), R and S.
        if (!"ES256".equals(header.get("alg")) || signature.length != 64) {
            return new Outcome(403, "t is not signed with ES256");
        }
        try {
            Signature verifier = Signature.getInstance("SHA256withECDSAinP1363Format");
            verifier.initVerify(key);
            verifier.update((parts[0] + "." + parts[1]).getBytes(StandardCharsets.US_ASCII));
            if (!verifier.verify(signature)) {
                return new Outcome(403, "the signature of t does not verify");
            }
        } catch (GeneralSecurityException e) {
            return new Outcome(403, "the signature of t does not verify");
        }
        // RFC 8292, section 2: "aud" is the origin of the push resource.
        if (!audience.equals(claims.get("aud"))) {
            return new Outcome(403, "the audience of t is not this push service");
        }
        Object exp = claims.get("exp");
        if (!(exp instanceof Double)) {
            return new Outcome(403, "t has no expiry");
        }
        double expires = (Double) exp;
        if (expires <= nowSeconds) {
            return new Outcome(403, "t has expired");
        }
        if (expires > nowSeconds + MAX_VALIDITY_SECONDS) {
            return new Outcome(403, "t is valid for more than 24 hours");
        }
        return PASSED;
    }

    /** The parameters of vapid credentials (RFC 8292, section 3; RFC 9110, section 11.4), or null. */
    private static Map<String, String> parameters(String authorization) {
        String value = authorization.trim();
        int space = value.indexOf(' ');
        if (space < 0 || !value.substring(0, space).toLowerCase(Locale.ROOT).equals("vapid")) {
            return null;
        }
        Map<String, String> parameters = new HashMap<>();
        for (String parameter : value.substring(space + 1).split(",")) {
            int equals = parameter.indexOf('=');
            if (equals <= 0) {
                return new HashMap<>();
            }
            String name = parameter.substring(0, equals).trim().toLowerCase(Locale.ROOT);
            String content = parameter.substring(equals + 1).trim();
            if (content.length() >= 2 && content.startsWith("\"") && content.endsWith("\"")) {
                content = content.substring(1, content.length() - 1);
            }
            if (parameters.put(name, content) != null) {
                return new HashMap<>(); // a parameter twice: neither is taken
            }
        }
        return parameters;
    }

    /** base64url, with or without padding, or standard base64; null when it is neither. */
    static byte[] decode(String text) {
        if (text == null) {
            return null;
        }
        String url = text.replace('+', '-').replace('/', '_');
        int end = url.length();
        while (end > 0 && url.charAt(end - 1) == '=') {
            --end;
        }
        try {
            return Base64.getUrlDecoder().decode(url.substring(0, end));
        } catch (IllegalArgumentException e) {
            return null;
        }
    }

    /** Just enough JSON (RFC 8259) for a JWT's header and claims: an object of strings, numbers and literals. */
    private static final class Json {
        private final String text;
        private int at;

        private Json(String text) {
            this.text = text;
        }

        /** The object, with numbers as Double; nested objects and arrays are skipped as null; null when it is not JSON. */
        static Map<String, Object> object(byte[] bytes) {
            if (bytes == null) {
                return null;
            }
            Json json = new Json(new String(bytes, StandardCharsets.UTF_8));
            try {
                Object value = json.value(0);
                json.space();
                if (json.at != json.text.length() || !(value instanceof Map)) {
                    return null;
                }
                @SuppressWarnings("unchecked")
                Map<String, Object> object = (Map<String, Object>) value;
                return object;
            } catch (IllegalArgumentException | IndexOutOfBoundsException e) {
                return null;
            }
        }

        private void space() {
            while (at < text.length() && " \t\r\n".indexOf(text.charAt(at)) >= 0) {
                ++at;
            }
        }

        private void expect(char c) {
            space();
            if (text.charAt(at++) != c) {
                throw new IllegalArgumentException();
            }
        }

        private Object value(int depth) {
            if (depth > 16) {
                throw new IllegalArgumentException();
            }
            space();
            char c = text.charAt(at);
            if (c == '{') {
                ++at;
                Map<String, Object> object = new HashMap<>();
                space();
                if (text.charAt(at) == '}') {
                    ++at;
                    return object;
                }
                for (;;) {
                    space();
                    if (text.charAt(at) != '"') {
                        throw new IllegalArgumentException();
                    }
                    String name = string();
                    expect(':');
                    Object member = value(depth + 1);
                    if (object.containsKey(name)) {
                        throw new IllegalArgumentException(); // a claim twice is ambiguous
                    }
                    object.put(name, member instanceof Map || member instanceof Object[] ? null : member);
                    space();
                    if (text.charAt(at) == ',') {
                        ++at;
                        continue;
                    }
                    expect('}');
                    return object;
                }
            }
            if (c == '[') {
                ++at;
                space();
                if (text.charAt(at) == ']') {
                    ++at;
                    return new Object[0];
                }
                for (;;) {
                    value(depth + 1);
                    space();
                    if (text.charAt(at) == ',') {
                        ++at;
                        continue;
                    }
                    expect(']');
                    return new Object[0];
                }
            }
            if (c == '"') {
                return string();
            }
            for (String literal : new String[] {"true", "false", "null"}) {
                if (text.startsWith(literal, at)) {
                    at += literal.length();
                    return literal.equals("null") ? null : Boolean.valueOf(literal);
                }
            }
            int start = at;
            while (at < text.length() && "+-0123456789.eE".indexOf(text.charAt(at)) >= 0) {
                ++at;
            }
            String number = text.substring(start, at);
            if (!number.matches("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?")) {
                throw new IllegalArgumentException();
            }
            return Double.valueOf(number);
        }

        private String string() {
            ++at; // the opening quote
            StringBuilder out = new StringBuilder();
            for (;;) {
                char c = text.charAt(at++);
                if (c == '"') {
                    return out.toString();
                }
                if (c < 0x20) {
                    throw new IllegalArgumentException();
                }
                if (c != '\\') {
                    out.append(c);
                    continue;
                }
                char e = text.charAt(at++);
                switch (e) {
                case '"': case '\\': case '/': out.append(e); break;
                case 'b': out.append('\b'); break;
                case 'f': out.append('\f'); break;
                case 'n': out.append('\n'); break;
                case 'r': out.append('\r'); break;
                case 't': out.append('\t'); break;
                case 'u':
                    out.append((char) Integer.parseInt(text.substring(at, at + 4), 16));
                    at += 4;
                    break;
                default:
                    throw new IllegalArgumentException();
                }
            }
        }
    }
}
