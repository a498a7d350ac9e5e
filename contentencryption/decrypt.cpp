// SPDX-License-Identifier: LGPL-2.1-or-later
// Decryption of Web Push messages: the "aes128gcm" content coding of
// RFC 8188 with the key derivation of RFC 8291.

#include "clientlog_p.h"
#include "contentencryption_p.h"

#include <QtCore/QDebug>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>

namespace Tidewire {

namespace {

// RFC 8188, section 2.1: salt(16) || rs(4) || idlen(1) || keyid(idlen)
constexpr qsizetype SaltSize = 16;
constexpr qsizetype HeaderSize = SaltSize + 4 + 1;
constexpr qsizetype TagSize = 16;
// Web Push senders use one record of this size (RFC 8291, section 4).
constexpr quint32 RecordSize = 4096;
// The fixed header, the tag and at least the padding delimiter.
constexpr qsizetype MinimumOverhead = HeaderSize + TagSize + 1;

constexpr qsizetype HmacSize = 32;
constexpr qsizetype KeySize = 16;
constexpr qsizetype NonceSize = 12;
// CEK and NONCE are the first octets of one expand block each.
static_assert(KeySize <= HmacSize && NonceSize <= HmacSize);

// A derived secret that is wiped when it goes out of scope.
struct Secret
{
    std::array<unsigned char, HmacSize> bytes{};
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    QByteArrayView view(qsizetype size = HmacSize) const
    {
        return QByteArrayView(bytes.data(), size);
    }
};

const unsigned char *octets(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

// HMAC-SHA-256 of data under key; one HKDF extract step, or one expand step
// with a single output block.
bool hmacSha256(QByteArrayView key, QByteArrayView data, Secret &out)
{
    unsigned int length = 0;
    return HMAC(EVP_sha256(), key.data(), int(key.size()), octets(data), size_t(data.size()),
                out.bytes.data(), &length)
        && length == HmacSize;
}

// ECDH between the receiver's key pair and the sender's public key.
bool deriveSharedSecret(EVP_PKEY *receiver, EVP_PKEY *sender, Secret &out)
{
    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(receiver, nullptr));
    size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0
        || EVP_PKEY_derive_set_peer(ctx.get(), sender) <= 0
        || EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0 || length != HmacSize
        || EVP_PKEY_derive(ctx.get(), out.bytes.data(), &length) <= 0) {
        qWarning("%s", takeOpenSslError().constData());
        return false;
    }
    return true;
}

// RFC 8188, section 2: the last record ends in the delimiter 0x02 followed
// by zero octets. Returns the content length, or -1 if the padding is not
// well formed (no delimiter, or non-zero octets behind it).
qsizetype contentLength(QByteArrayView plaintext)
{
    qsizetype end = plaintext.size();
    while (end > 0 && plaintext[end - 1] == '\0')
        --end;
    if (end == 0 || plaintext[end - 1] != '\x02')
        return -1;
    return end - 1;
}

} // namespace

QByteArray ContentEncryption::decrypt(const QByteArray &message) const
{
    return ContentEncryptionPrivate::decrypt(*this, message).value_or(QByteArray());
}

std::optional<QByteArray> ContentEncryptionPrivate::decrypt(const ContentEncryption &keys,
                                                            const QByteArray &message)
{
    if (!keys.hasKeys())
        return std::nullopt;
    const ContentEncryptionKeys *d = keys.d.get();

    if (message.size() <= HeaderSize) {
        qCWarning(ClientLog, "Encrypted message is too short!");
        return std::nullopt;
    }
    const QByteArrayView body(message);
    const auto octet = [&body](qsizetype i) { return quint32(quint8(body[i])); };
    const quint32 rs = octet(16) << 24 | octet(17) << 16 | octet(18) << 8 | octet(19);
    if (rs != RecordSize) {
        qCWarning(ClientLog, "unexpected rs: %u", rs);
        return std::nullopt;
    }
    const qsizetype idlen = qsizetype(octet(20));
    if (body.size() < idlen + MinimumOverhead) {
        qCWarning(ClientLog, "idlen exceeds encrypted message size!");
        return std::nullopt;
    }
    const QByteArrayView salt = body.first(SaltSize);
    const QByteArrayView keyId = body.sliced(HeaderSize, idlen);
    const QByteArrayView record = body.sliced(HeaderSize + idlen);
    // EVP takes int lengths; a Java byte array never comes close.
    if (record.size() > INT_MAX) {
        qCWarning(ClientLog, "Encrypted message is too long!");
        return std::nullopt;
    }

    const EvpPkeyPtr receiverKey = importEcKey(d->publicKey, d->privateKey);
    const EvpPkeyPtr senderKey = importEcKey(keyId, {});
    if (!receiverKey || !senderKey) {
        qCWarning(ClientLog, "Failed to load EC keys!");
        return std::nullopt;
    }

    Secret ecdhSecret;
    if (!deriveSharedSecret(receiverKey.get(), senderKey.get(), ecdhSecret))
        return std::nullopt;

    // RFC 8291, section 3.4
    Secret prkKey, ikm, prk, cek, nonce;
    QByteArray keyInfo = QByteArrayLiteral("WebPush: info");
    keyInfo.append('\0').append(d->publicKey).append(keyId).append('\x01');
    // RFC 8188, section 2.2 and 2.3; the first record has sequence number 0,
    // so the nonce is used as derived.
    static const QByteArray cekInfo = QByteArrayLiteral("Content-Encoding: aes128gcm\x00\x01");
    static const QByteArray nonceInfo = QByteArrayLiteral("Content-Encoding: nonce\x00\x01");
    if (!hmacSha256(d->authSecret, ecdhSecret.view(), prkKey)
        || !hmacSha256(prkKey.view(), keyInfo, ikm) || !hmacSha256(salt, ikm.view(), prk)
        || !hmacSha256(prk.view(), cekInfo, cek) || !hmacSha256(prk.view(), nonceInfo, nonce)) {
        qCWarning(ClientLog, "%s", takeOpenSslError().constData());
        return std::nullopt;
    }

    const qsizetype cipherSize = record.size() - TagSize;
    QByteArray plaintext(cipherSize, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(plaintext.data());
    const EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int updated = 0;
    int finished = 0;
    const bool ok = ctx
        && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, cek.bytes.data(),
                              nonce.bytes.data()) == 1
        && EVP_DecryptUpdate(ctx.get(), out, &updated, octets(record), int(cipherSize)) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(TagSize),
                               const_cast<char *>(record.data() + cipherSize)) == 1
        && EVP_DecryptFinal_ex(ctx.get(), out + updated, &finished) > 0;
    if (!ok) {
        // A wrong tag leaves nothing in OpenSSL's error queue; the text then
        // reads "error:00000000:lib(0)::reason(0)".
        qCWarning(ClientLog, "%s", takeOpenSslError().constData());
        OPENSSL_cleanse(plaintext.data(), size_t(plaintext.size()));
        return std::nullopt;
    }
    const qsizetype length = contentLength(QByteArrayView(plaintext).first(updated + finished));
    if (length < 0)
        return std::nullopt;
    plaintext.truncate(length);
    return plaintext;
}

} // namespace Tidewire
