// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_WEBPUSHENCRYPTOR_H
#define TIDEWIRE_TESTS_WEBPUSHENCRYPTOR_H

// The sending side of Web Push message encryption, for the tests: it builds
// "aes128gcm" bodies (RFC 8188) with the key derivation of RFC 8291. It is
// written apart from the library's receiving code on purpose: ECDH as a
// point multiplication, HKDF through OpenSSL's KDF, AES-128-GCM encryption.
// It is trusted only because it reproduces the body of RFC 8291, section 5.

#include "opensslptr_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QtEndian>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>

namespace WebPushTest {

using EcGroupPtr = Tidewire::OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using EcPointPtr = Tidewire::OpenSslPtr<EC_POINT, EC_POINT_free>;
using BnCtxPtr = Tidewire::OpenSslPtr<BN_CTX, BN_CTX_free>;
using PlainBignumPtr = Tidewire::OpenSslPtr<BIGNUM, BN_free>;
using EvpKdfPtr = Tidewire::OpenSslPtr<EVP_KDF, EVP_KDF_free>;
using EvpKdfCtxPtr = Tidewire::OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;

inline QByteArray fromBase64Url(const QByteArray &text)
{
    return QByteArray::fromBase64(text, QByteArray::Base64UrlEncoding);
}

inline QByteArray toBase64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

inline const unsigned char *uchars(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

// scalar * point on P-256, or scalar * G when point is empty. Returns the
// uncompressed point (65 octets), or only its X coordinate (32 octets), the
// ECDH shared secret. Empty if an input is refused or the result is the
// point at infinity.
inline QByteArray p256Multiply(const QByteArray &scalar, const QByteArray &point, bool xOnly)
{
    const EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    const BnCtxPtr bnCtx(BN_CTX_new());
    const Tidewire::BignumPtr k(BN_bin2bn(uchars(scalar), int(scalar.size()), nullptr));
    if (!group || !bnCtx || !k)
        return {};
    EcPointPtr base;
    if (!point.isEmpty()) {
        base.reset(EC_POINT_new(group.get()));
        if (!base
            || EC_POINT_oct2point(group.get(), base.get(), uchars(point), size_t(point.size()),
                                  bnCtx.get()) != 1) {
            ERR_clear_error();
            return {};
        }
    }
    const EcPointPtr result(EC_POINT_new(group.get()));
    const bool multiplied = result
        && (base ? EC_POINT_mul(group.get(), result.get(), nullptr, base.get(), k.get(),
                                bnCtx.get())
                 : EC_POINT_mul(group.get(), result.get(), k.get(), nullptr, nullptr,
                                bnCtx.get()))
            == 1
        && !EC_POINT_is_at_infinity(group.get(), result.get());
    if (!multiplied) {
        ERR_clear_error();
        return {};
    }
    QByteArray encoded(65, Qt::Uninitialized);
    if (EC_POINT_point2oct(group.get(), result.get(), POINT_CONVERSION_UNCOMPRESSED,
                           reinterpret_cast<unsigned char *>(encoded.data()),
                           size_t(encoded.size()), bnCtx.get())
        != 65) {
        ERR_clear_error();
        return {};
    }
    return xOnly ? encoded.mid(1, 32) : encoded;
}

// The uncompressed public point of a P-256 private scalar given big-endian.
inline QByteArray p256PublicKey(const QByteArray &privateScalar)
{
    return p256Multiply(privateScalar, {}, false);
}

// HKDF-SHA-256 (RFC 5869), extract and expand.
inline QByteArray hkdf(const QByteArray &salt, const QByteArray &ikm, const QByteArray &info,
                       qsizetype length)
{
    const EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    const EvpKdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx)
        return {};
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<char *>(salt.constData()),
                                          size_t(salt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(ikm.constData()),
                                          size_t(ikm.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          const_cast<char *>(info.constData()),
                                          size_t(info.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(length, Qt::Uninitialized);
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), size_t(length),
                       params)
        != 1) {
        ERR_clear_error();
        return {};
    }
    return out;
}

struct WebPushEncryptor
{
    QByteArray receiverPublicKey; // the user agent's uncompressed P-256 point
    QByteArray authSecret;        // the user agent's authentication secret
    QByteArray senderPrivateKey;  // the application server's private scalar
    QByteArray salt;              // 16 octets
    quint32 recordSize = 4096;

    QByteArray senderPublicKey() const { return p256PublicKey(senderPrivateKey); }

    // RFC 8188, section 2.1: salt || rs || idlen || keyid. The keyid of a
    // Web Push message is the sender's public key (RFC 8291, section 4).
    QByteArray header(const QByteArray &keyId) const
    {
        QByteArray rs(4, Qt::Uninitialized);
        qToBigEndian(recordSize, rs.data());
        return salt + rs + char(quint8(keyId.size())) + keyId;
    }
    QByteArray header() const { return header(senderPublicKey()); }

    // RFC 8291, section 3.4 and RFC 8188, sections 2.2 and 2.3: the content
    // encryption key followed by the nonce base, 16 + 12 octets.
    QByteArray keyAndNonce() const
    {
        return keyAndNonceFrom(p256Multiply(senderPrivateKey, receiverPublicKey, true),
                               senderPublicKey());
    }

    // The same from a given ECDH secret and the key id that the message
    // carries: what a receiver derives from whatever its key exchange gave.
    QByteArray keyAndNonceFrom(const QByteArray &ecdhSecret, const QByteArray &keyId) const
    {
        if (ecdhSecret.isEmpty())
            return {};
        const QByteArray keyInfo = QByteArrayLiteral("WebPush: info\0") + receiverPublicKey + keyId;
        const QByteArray ikm = hkdf(authSecret, ecdhSecret, keyInfo, 32);
        return hkdf(salt, ikm, QByteArrayLiteral("Content-Encoding: aes128gcm\0"), 16)
            + hkdf(salt, ikm, QByteArrayLiteral("Content-Encoding: nonce\0"), 12);
    }

    // One encrypted record: AES-128-GCM of the padded plaintext as given
    // (content, delimiter, padding), followed by the 16-octet tag. The
    // nonce is the nonce base XOR the record's sequence number.
    QByteArray encryptRecord(const QByteArray &padded, quint64 sequence = 0) const
    {
        return encryptRecordWith(keyAndNonce(), padded, sequence);
    }

    // The same with the result of keyAndNonce() made once, for callers that
    // encrypt many records for the same keys and salt.
    static QByteArray encryptRecordWith(const QByteArray &keys, const QByteArray &padded,
                                        quint64 sequence = 0)
    {
        if (keys.size() != 28)
            return {};
        QByteArray nonce = keys.mid(16);
        for (int i = 0; i < 8; ++i)
            nonce[11 - i] = char(quint8(nonce[11 - i]) ^ quint8(sequence >> (8 * i)));

        const Tidewire::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        QByteArray out(padded.size() + 16, Qt::Uninitialized);
        auto *buffer = reinterpret_cast<unsigned char *>(out.data());
        int written = 0;
        int finished = 0;
        const bool ok = ctx
            && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, uchars(keys),
                                  uchars(nonce))
                == 1
            && EVP_EncryptUpdate(ctx.get(), buffer, &written, uchars(padded), int(padded.size()))
                == 1
            && EVP_EncryptFinal_ex(ctx.get(), buffer + written, &finished) == 1
            && written + finished == padded.size()
            && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, buffer + padded.size())
                == 1;
        if (!ok) {
            ERR_clear_error();
            return {};
        }
        return out;
    }

    // A whole single-record message: header, then content || 0x02.
    QByteArray encrypt(const QByteArray &content) const
    {
        return header() + encryptRecord(content + '\x02');
    }
};

} // namespace WebPushTest

#endif // TIDEWIRE_TESTS_WEBPUSHENCRYPTOR_H
