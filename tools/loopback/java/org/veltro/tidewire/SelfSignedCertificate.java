// SPDX-License-Identifier: LGPL-2.1-or-later
package org.veltro.tidewire;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.SecureRandom;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.spec.ECGenParameterSpec;
import java.text.SimpleDateFormat;
import java.util.Base64;
import java.util.Date;
import java.util.TimeZone;

/**
 * A P-256 key pair and a self-signed X.509 certificate for one IP address,
 * made in memory for the lifetime of one push service. The JDK has no public
 * API that writes certificates, so the few DER structures of RFC 5280 that
 * such a certificate needs are written here.
 */
final class SelfSignedCertificate {
    private static final String COMMON_NAME = "Tidewire loopback push service";
    private static final long VALID_BEFORE_MILLIS = 60L * 60 * 1000; // clock skew
    private static final long VALID_FOR_MILLIS = 365L * 24 * 60 * 60 * 1000;

    // DER tags
    private static final int INTEGER = 0x02;
    private static final int BIT_STRING = 0x03;
    private static final int OCTET_STRING = 0x04;
    private static final int UTF8_STRING = 0x0c;
    private static final int UTC_TIME = 0x17;
    private static final int SEQUENCE = 0x30;
    private static final int SET = 0x31;
    private static final int EXPLICIT_0 = 0xa0;
    private static final int EXPLICIT_3 = 0xa3;
    private static final int IP_ADDRESS = 0x87; // GeneralName [7] IMPLICIT OCTET STRING

    // Object identifiers, DER-encoded with their tag and length.
    private static final byte[] ECDSA_WITH_SHA256 = {
        0x06, 0x08, 0x2a, (byte) 0x86, 0x48, (byte) 0xce, 0x3d, 0x04, 0x03, 0x02, // 1.2.840.10045.4.3.2
    };
    private static final byte[] COMMON_NAME_OID = {0x06, 0x03, 0x55, 0x04, 0x03};
    private static final byte[] SUBJECT_ALT_NAME_OID = {0x06, 0x03, 0x55, 0x1d, 0x11};
    private static final byte[] EXTENDED_KEY_USAGE_OID = {0x06, 0x03, 0x55, 0x1d, 0x25};
    private static final byte[] SERVER_AUTH_OID = {
        0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01, // 1.3.6.1.5.5.7.3.1
    };

    final KeyPair keyPair;
    final X509Certificate certificate;

    private SelfSignedCertificate(KeyPair keyPair, X509Certificate certificate) {
        this.keyPair = keyPair;
        this.certificate = certificate;
    }

    static SelfSignedCertificate create(InetAddress address, SecureRandom random)
            throws GeneralSecurityException {
        KeyPairGenerator generator = KeyPairGenerator.getInstance("EC");
        generator.initialize(new ECGenParameterSpec("secp256r1"), random);
        KeyPair keyPair = generator.generateKeyPair();

        // RFC 5280, section 4.1.2.2: a positive serial number of at most 20
        // octets; the first octet in 0x40..0x7f keeps its encoding minimal.
        byte[] serial = new byte[16];
        random.nextBytes(serial);
        serial[0] = (byte) ((serial[0] & 0x3f) | 0x40);

        long now = System.currentTimeMillis();
        byte[] algorithm = tlv(SEQUENCE, ECDSA_WITH_SHA256);
        byte[] name = tlv(SEQUENCE, tlv(SET, tlv(SEQUENCE, COMMON_NAME_OID,
                tlv(UTF8_STRING, COMMON_NAME.getBytes(StandardCharsets.UTF_8)))));
        byte[] validity = tlv(SEQUENCE, utcTime(now - VALID_BEFORE_MILLIS), utcTime(now + VALID_FOR_MILLIS));
        // Clients match the address of the URL against the subject
        // alternative name (RFC 2818, section 3.1), and take the certificate
        // for TLS servers only.
        byte[] extensions = tlv(EXPLICIT_3, tlv(SEQUENCE,
                tlv(SEQUENCE, SUBJECT_ALT_NAME_OID,
                        tlv(OCTET_STRING, tlv(SEQUENCE, tlv(IP_ADDRESS, address.getAddress())))),
                tlv(SEQUENCE, EXTENDED_KEY_USAGE_OID,
                        tlv(OCTET_STRING, tlv(SEQUENCE, SERVER_AUTH_OID)))));
        byte[] toBeSigned = tlv(SEQUENCE,
                tlv(EXPLICIT_0, tlv(INTEGER, new byte[] {2})), // version 3
                tlv(INTEGER, serial),
                algorithm,
                name,
                validity,
                name,
                keyPair.getPublic().getEncoded(), // SubjectPublicKeyInfo
                extensions);

        Signature signer = Signature.getInstance("SHA256withECDSA");
        signer.initSign(keyPair.getPrivate(), random);
        signer.update(toBeSigned);
        byte[] signature = signer.sign(); // DER ECDSA-Sig-Value, RFC 3279 section 2.2.3
        byte[] der = tlv(SEQUENCE, toBeSigned, algorithm, tlv(BIT_STRING, new byte[] {0}, signature));

        X509Certificate certificate = (X509Certificate) CertificateFactory.getInstance("X.509")
                .generateCertificate(new ByteArrayInputStream(der));
        certificate.verify(keyPair.getPublic());
        return new SelfSignedCertificate(keyPair, certificate);
    }

    /** The certificate in PEM form (RFC 7468), for clients to trust. */
    String pem() throws GeneralSecurityException {
        Base64.Encoder encoder = Base64.getMimeEncoder(64, new byte[] {'\n'});
        return "-----BEGIN CERTIFICATE-----\n" + encoder.encodeToString(certificate.getEncoded())
                + "\n-----END CERTIFICATE-----\n";
    }

    private static byte[] utcTime(long millis) {
        SimpleDateFormat format = new SimpleDateFormat("yyMMddHHmmss'Z'");
        format.setTimeZone(TimeZone.getTimeZone("UTC"));
        return tlv(UTC_TIME, format.format(new Date(millis)).getBytes(StandardCharsets.US_ASCII));
    }

    /** A DER element: the tag, the definite length, and the parts as its contents. */
    private static byte[] tlv(int tag, byte[]... parts) {
        ByteArrayOutputStream contents = new ByteArrayOutputStream();
        for (byte[] part : parts) {
            contents.write(part, 0, part.length);
        }
        int length = contents.size();
        ByteArrayOutputStream element = new ByteArrayOutputStream(length + 4);
        element.write(tag);
        if (length < 0x80) {
            element.write(length);
        } else if (length <= 0xff) {
            element.write(0x81);
            element.write(length);
        } else {
            element.write(0x82);
            element.write(length >> 8);
            element.write(length & 0xff);
        }
        element.write(contents.toByteArray(), 0, length);
        return element.toByteArray();
    }
}
