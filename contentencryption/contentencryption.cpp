// SPDX-License-Identifier: LGPL-2.1-or-later
#include "clientlog_p.h"
#include "contentencryption_p.h"

#include <QtCore/QDebug>
#include <QtCore/QSysInfo>
#include <QtCore/QVarLengthArray>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <utility>

namespace Tidewire {

namespace {
constexpr qsizetype PublicKeySize = 65;
constexpr qsizetype MaxPrivateKeySize = 32;
constexpr qsizetype AuthSecretSize = 16;
constexpr char CurveName[] = "prime256v1";
} // namespace

ContentEncryption::ContentEncryption() noexcept = default;

ContentEncryption::ContentEncryption(const QByteArray &publicKey, const QByteArray &privateKey,
                                     const QByteArray &authSecret)
    : d(new ContentEncryptionKeys{publicKey, privateKey, authSecret})
{
}

ContentEncryption::ContentEncryption(ContentEncryption &&other) noexcept
    : d(std::exchange(other.d, nullptr))
{
}

ContentEncryption &ContentEncryption::operator=(ContentEncryption &&other) noexcept
{
    // Take the other block first and release ours afterwards, so that a
    // self-assignment keeps the keys.
    std::unique_ptr<ContentEncryptionKeys> taken = std::move(other.d);
    std::swap(d, taken);
    return *this;
}

ContentEncryption::~ContentEncryption() = default;

QByteArray ContentEncryption::publicKey() const
{
    return d ? d->publicKey : QByteArray();
}

QByteArray ContentEncryption::privateKey() const
{
    return d ? d->privateKey : QByteArray();
}

QByteArray ContentEncryption::authSecret() const
{
    return d ? d->authSecret : QByteArray();
}

bool ContentEncryption::hasKeys() const
{
    return d && d->publicKey.size() == PublicKeySize
        && !d->privateKey.isEmpty() && d->privateKey.size() <= MaxPrivateKeySize
        && d->authSecret.size() == AuthSecretSize;
}

ContentEncryption ContentEncryption::generateKeys()
{
    const EvpPkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveName));
    if (!pkey) {
        ERR_clear_error();
        return {};
    }

    auto keys = std::make_unique<ContentEncryptionKeys>();
    OSSL_PARAM *exported = nullptr;
    if (EVP_PKEY_todata(pkey.get(), EVP_PKEY_KEYPAIR, &exported) == 1 && exported) {
        const OsslParamPtr params(exported);
        for (const OSSL_PARAM *p = params.get(); p->key; ++p) {
            if (p->data_type == OSSL_PARAM_OCTET_STRING
                && qstrcmp(p->key, OSSL_PKEY_PARAM_PUB_KEY) == 0) {
                QByteArray pub(qsizetype(p->data_size), Qt::Uninitialized);
                void *buffer = pub.data();
                size_t used = 0;
                if (OSSL_PARAM_get_octet_string(p, &buffer, p->data_size, &used) == 1)
                    keys->publicKey = pub.left(qsizetype(used));
            } else if (p->data_type == OSSL_PARAM_UNSIGNED_INTEGER
                       && qstrcmp(p->key, OSSL_PKEY_PARAM_PRIV_KEY) == 0) {
                BIGNUM *number = nullptr;
                if (OSSL_PARAM_get_BN(p, &number) == 1) {
                    const BignumPtr owned(number);
                    // Minimal big-endian form: a scalar with leading zero
                    // octets is shorter than 32 octets.
                    QByteArray priv((BN_num_bits(number) + 7) / 8, Qt::Uninitialized);
                    BN_bn2bin(number, reinterpret_cast<unsigned char *>(priv.data()));
                    keys->privateKey = priv;
                }
            }
        }
    }
    ERR_clear_error();
    keys->authSecret = randomBytes(AuthSecretSize);

    ContentEncryption result;
    result.d = std::move(keys);
    return result;
}

QByteArray randomBytes(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    if (n < 0 || n > INT_MAX
        || RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), int(n)) != 1) {
        ERR_clear_error();
        return {};
    }
    return bytes;
}

EvpPkeyPtr importEcKey(QByteArrayView publicKey, QByteArrayView privateKey,
                       ImportFailure failure)
{
    // The parameters point into the arguments and into a local copy of the
    // scalar: no parameter builder and no big number, whose allocations
    // would cost a tenth of a decryption. OpenSSL reads an unsigned integer
    // parameter in the host's byte order.
    QVarLengthArray<unsigned char, MaxPrivateKeySize> scalar(privateKey.size());
    for (qsizetype i = 0; i < privateKey.size(); ++i) {
        scalar[i] = quint8(privateKey[QSysInfo::ByteOrder == QSysInfo::LittleEndian
                                             ? privateKey.size() - 1 - i
                                             : i]);
    }
    OSSL_PARAM params[4];
    OSSL_PARAM *param = params;
    *param++ = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                const_cast<char *>(CurveName), 0);
    if (!privateKey.isEmpty())
        *param++ = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar.data(),
                                           size_t(scalar.size()));
    *param++ = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                 const_cast<char *>(publicKey.data()),
                                                 size_t(publicKey.size()));
    *param = OSSL_PARAM_construct_end();

    EVP_PKEY *key = nullptr;
    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0
        || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) <= 0) {
        key = nullptr;
    }
    OPENSSL_cleanse(scalar.data(), size_t(scalar.size()));
    if (!key) {
        const QByteArray error = takeOpenSslError();
        if (failure == ImportFailure::Warn)
            qCWarning(ClientLog, "%s", error.constData());
    }
    return EvpPkeyPtr(key);
}

EvpPkeyPtr importEcPublicKey(const EVP_PKEY *sameCurveAs, QByteArrayView publicKey)
{
    // The curve is copied from a key object: building the P-256 group from
    // its name, as a full import does, costs more than decoding the point.
    // The point is decoded and checked to lie on the curve as in
    // importEcKey.
    EvpPkeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_copy_parameters(key.get(), sameCurveAs) <= 0
        || EVP_PKEY_set1_encoded_public_key(key.get(),
                                            reinterpret_cast<const unsigned char *>(
                                                publicKey.data()),
                                            size_t(publicKey.size()))
            <= 0) {
        qCWarning(ClientLog, "%s", takeOpenSslError().constData());
        return nullptr;
    }
    return key;
}

bool ContentEncryptionPrivate::isKeyPair(const ContentEncryption &keys)
{
    if (!keys.hasKeys())
        return false;
    // The import checks that the public point is on the curve; the pairwise
    // check that it is the private scalar times the generator.
    const EvpPkeyPtr key =
        importEcKey(keys.d->publicKey, keys.d->privateKey, ImportFailure::Quiet);
    const EvpPkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    const bool pair = ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
    ERR_clear_error();
    return pair;
}

QByteArray takeOpenSslError()
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return QByteArray(text);
}

} // namespace Tidewire
