// SPDX-License-Identifier: LGPL-2.1-or-later
// Decryption of Web Push messages: the "aes128gcm" content coding of
// RFC 8188 with the key derivation of RFC 8291.
//
// Each call imports both keys again and keeps nothing of them once it
// returns. Its cost is the cryptography: the sender's key is checked once,
// on import; it borrows the curve of the receiver's key object instead of
// building the group again; the algorithms are fetched once per process;
// the five HMACs share one context; only the plaintext is allocated, and
// the record is read where it lies.

#include "clientlog_p.h"
#include "contentencryption_p.h"

#include <QtCore/QDebug>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>
#include <atomic>
#include <climits>
#include <initializer_list>

namespace Tidewire {

namespace {

// RFC 8188, section 2.1: salt(16) || rs(4) || idlen(1) || keyid(idlen)
constexpr qsizetype SaltSize = 16;
constexpr qsizetype HeaderSize = SaltSize + 4 + 1;
constexpr qsizetype TagSize = 16;
// RFC 8188, section 2.1: "Values smaller than 18 are invalid."
constexpr quint32 MinimumRecordSize = 18;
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

// The octets of a string literal, embedded zero octets included, without
// the terminating one.
template <qsizetype N>
constexpr QByteArrayView literal(const char (&text)[N])
{
    return QByteArrayView(text, N - 1);
}

// An algorithm implementation, fetched from the default library context by
// the first call that needs it and shared by all later calls on every
// thread. It holds no key; fetched algorithms are reference counted and
// safe to use from several threads, and fetching one per message takes
// OpenSSL's locks each time. A failed fetch is tried again by the next call.
template <typename T, T *(*Fetch)(OSSL_LIB_CTX *, const char *, const char *),
          void (*Free)(T *)>
T *fetchOnce(std::atomic<T *> &slot, const char *name)
{
    if (T *shared = slot.load(std::memory_order_acquire))
        return shared;
    T *fetched = Fetch(nullptr, name, nullptr);
    T *expected = nullptr;
    if (fetched && !slot.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
        Free(fetched); // another thread was first
        return expected;
    }
    return fetched;
}

EVP_MAC *hmacAlgorithm()
{
    static std::atomic<EVP_MAC *> slot{nullptr};
    return fetchOnce<EVP_MAC, EVP_MAC_fetch, EVP_MAC_free>(slot, OSSL_MAC_NAME_HMAC);
}

EVP_CIPHER *aes128GcmAlgorithm()
{
    static std::atomic<EVP_CIPHER *> slot{nullptr};
    return fetchOnce<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free>(slot, "AES-128-GCM");
}

// HMAC-SHA-256 for the HKDF steps of one message, each one extract step or
// one expand step with a single output block. One context serves every
// step; it is keyed anew for each.
class HmacSha256
{
public:
    HmacSha256()
    {
        EVP_MAC *mac = hmacAlgorithm();
        ctx.reset(mac ? EVP_MAC_CTX_new(mac) : nullptr);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        ready = ctx && EVP_MAC_CTX_set_params(ctx.get(), params) == 1;
    }

    // The HMAC of the parts, one after the other, under key.
    bool compute(QByteArrayView key, std::initializer_list<QByteArrayView> data, Secret &out)
    {
        if (!ready || EVP_MAC_init(ctx.get(), octets(key), size_t(key.size()), nullptr) != 1)
            return false;
        for (QByteArrayView part : data) {
            if (EVP_MAC_update(ctx.get(), octets(part), size_t(part.size())) != 1)
                return false;
        }
        size_t length = 0;
        return EVP_MAC_final(ctx.get(), out.bytes.data(), &length, out.bytes.size()) == 1
            && length == HmacSize;
    }

private:
    EvpMacCtxPtr ctx; // wipes the last key when freed
    bool ready = false;
};

// ECDH between the receiver's key pair and the sender's public key.
bool deriveSharedSecret(EVP_PKEY *receiver, EVP_PKEY *sender, Secret &out)
{
    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(receiver, nullptr));
    size_t length = out.bytes.size();
    // The import of the sender's key decoded the point and checked that it
    // lies on P-256. P-256 has cofactor 1, so every such point but the point
    // at infinity has the group's prime order: that is the whole public key
    // validation of NIST SP 800-56A, section 5.6.2.3.4, and RFC 8291 asks
    // for no other. Validating the peer again here would repeat it with a
    // scalar multiplication, half the cost of the ECDH itself. The point at
    // infinity, which decodes from the single octet 0x00, fails below: its
    // shared point has no coordinates.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0
        || EVP_PKEY_derive_set_peer_ex(ctx.get(), sender, 0) <= 0
        || EVP_PKEY_derive(ctx.get(), out.bytes.data(), &length) <= 0 || length != HmacSize) {
        qCWarning(ClientLog, "%s", takeOpenSslError().constData());
        return false;
    }
    return true;
}

// The warnings above name the field that failed, which reads as broken keys
// or a bug; the likely cause is a body in another coding. A body in the
// legacy "aesgcm" coding (draft-ietf-webpush-encryption-04) carries no
// header: its first octets are taken for salt, rs and idlen.
void warnNotAes128gcm()
{
    qCWarning(ClientLog,
              "The message body is not in the \"aes128gcm\" content coding (RFC 8188, RFC 8291):"
              " its header or record is missing or malformed. A body in the legacy \"aesgcm\""
              " coding, or one cut short, is not decrypted.");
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
    if (rs < MinimumRecordSize) {
        qCWarning(ClientLog, "unexpected rs: %u", rs);
        warnNotAes128gcm();
        return std::nullopt;
    }
    const qsizetype idlen = qsizetype(octet(20));
    if (body.size() < idlen + MinimumOverhead) {
        qCWarning(ClientLog, "idlen exceeds encrypted message size!");
        warnNotAes128gcm();
        return std::nullopt;
    }
    const QByteArrayView salt = body.first(SaltSize);
    const QByteArrayView keyId = body.sliced(HeaderSize, idlen);
    const QByteArrayView record = body.sliced(HeaderSize + idlen);
    // RFC 8188, section 2: no record is longer than rs, and the last one may
    // be shorter. So a single record is read whatever rs is from its own
    // length up. Swift senders set rs to exactly that length, which RFC 8188
    // allows for the last record, though RFC 8291, section 4 asks senders
    // for more. A longer rest holds further records, which Web Push senders
    // do not write (RFC 8291, section 4: a single record).
    if (quint64(record.size()) > rs) {
        qCWarning(ClientLog, "Encrypted record of %lld octets exceeds rs: %u",
                  qlonglong(record.size()), rs);
        return std::nullopt;
    }
    // EVP takes int lengths; a Java byte array never comes close.
    if (record.size() > INT_MAX) {
        qCWarning(ClientLog, "Encrypted message is too long!");
        return std::nullopt;
    }

    const EvpPkeyPtr receiverKey = importEcKey(d->publicKey, d->privateKey);
    // Without a receiver key object, the sender's key is imported on its own,
    // so that a bad key id is reported as well.
    const EvpPkeyPtr senderKey = receiverKey ? importEcPublicKey(receiverKey.get(), keyId)
                                             : importEcKey(keyId, {});
    if (!receiverKey || !senderKey) {
        qCWarning(ClientLog, "Failed to load EC keys!");
        // The receiver's own keys are fine: the body's key id is what failed.
        if (receiverKey)
            warnNotAes128gcm();
        return std::nullopt;
    }

    Secret ecdhSecret;
    if (!deriveSharedSecret(receiverKey.get(), senderKey.get(), ecdhSecret))
        return std::nullopt;

    // RFC 8291, section 3.4: key_info is "WebPush: info" || 0x00 ||
    // ua_public || as_public, the sender's key as the key id carries it.
    // RFC 8188, sections 2.2 and 2.3: the first record has sequence number
    // 0, so the nonce is used as derived.
    HmacSha256 hmac;
    Secret prkKey, ikm, prk, cek, nonce;
    if (!hmac.compute(d->authSecret, {ecdhSecret.view()}, prkKey)
        || !hmac.compute(prkKey.view(),
                         {literal("WebPush: info\0"), d->publicKey, keyId, literal("\x01")}, ikm)
        || !hmac.compute(salt, {ikm.view()}, prk)
        || !hmac.compute(prk.view(), {literal("Content-Encoding: aes128gcm\0\x01")}, cek)
        || !hmac.compute(prk.view(), {literal("Content-Encoding: nonce\0\x01")}, nonce)) {
        qCWarning(ClientLog, "%s", takeOpenSslError().constData());
        return std::nullopt;
    }

    const qsizetype cipherSize = record.size() - TagSize;
    QByteArray plaintext(cipherSize, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(plaintext.data());
    EVP_CIPHER *const cipher = aes128GcmAlgorithm();
    const EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int updated = 0;
    int finished = 0;
    const bool ok = cipher && ctx
        && EVP_DecryptInit_ex2(ctx.get(), cipher, cek.bytes.data(), nonce.bytes.data(),
                               nullptr) == 1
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
    if (length < 0) {
        // Authentic, so the sender wrote it so: said like every other
        // failure, or a connector that delivers undecrypted bodies would
        // hand this one on without a word.
        qCWarning(ClientLog, "The decrypted record's padding is malformed (RFC 8188, section 2): "
                             "it lacks the final delimiter 0x02, or octets behind it are not zero.");
        return std::nullopt;
    }
    plaintext.truncate(length);
    return plaintext;
}

} // namespace Tidewire
