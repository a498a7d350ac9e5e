// SPDX-License-Identifier: LGPL-2.1-or-later
// What ContentEncryption costs next to the OpenSSL work it cannot avoid:
// decryption against one bare ECDH derivation between ready key objects,
// key generation against one bare P-256 key generation.

#include "webpushencryptor.h"

#include <Tidewire/ContentEncryption>

#include <QtCore/QElapsedTimer>

#include <cstdio>
#include <functional>

using Tidewire::ContentEncryption;

namespace {

// Nanoseconds per call, over enough calls to fill about half a second.
double measure(const std::function<void()> &operation)
{
    for (int i = 0; i < 10; ++i)
        operation();
    qint64 calls = 16;
    for (;;) {
        QElapsedTimer timer;
        timer.start();
        for (qint64 i = 0; i < calls; ++i)
            operation();
        const qint64 elapsed = timer.nsecsElapsed();
        if (elapsed > 500'000'000)
            return double(elapsed) / double(calls);
        calls *= 2;
    }
}

void report(const char *name, double nanoseconds, double baseline)
{
    std::printf("  %-46s %10.1f us  %6.2fx\n", name, nanoseconds / 1000.0, nanoseconds / baseline);
}

Tidewire::EvpPkeyPtr importKey(const QByteArray &publicKey, const QByteArray &privateKey)
{
    const Tidewire::OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
    const Tidewire::BignumPtr priv(
        privateKey.isEmpty()
            ? nullptr
            : BN_bin2bn(WebPushTest::uchars(privateKey), int(privateKey.size()), nullptr));
    OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    if (priv)
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                     publicKey.constData(), size_t(publicKey.size()));
    const Tidewire::OsslParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    const Tidewire::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0
        || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        key = nullptr;
    return Tidewire::EvpPkeyPtr(key);
}

} // namespace

int main()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    const ContentEncryption keys = ContentEncryption::generateKeys();
    const WebPushTest::WebPushEncryptor sender{
        keys.publicKey(), keys.authSecret(),
        WebPushTest::fromBase64Url("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
        QByteArray(16, 's')};
    const QByteArray small = sender.encrypt("When I grow up, I want to be a watermelon");
    const QByteArray full = sender.encrypt(QByteArray(4079, 'f'));
    const Tidewire::EvpPkeyPtr receiver = importKey(keys.publicKey(), keys.privateKey());
    const Tidewire::EvpPkeyPtr peer = importKey(sender.senderPublicKey(), {});
    if (!keys.hasKeys() || keys.decrypt(small).isEmpty() || keys.decrypt(full).isEmpty()
        || !receiver || !peer) {
        std::fprintf(stderr, "bench_contentencryption: set-up failed\n");
        return 1;
    }

    const double ecdh = measure([&] {
        const Tidewire::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(receiver.get(), nullptr));
        unsigned char secret[32];
        size_t length = sizeof secret;
        EVP_PKEY_derive_init(ctx.get());
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get());
        EVP_PKEY_derive(ctx.get(), secret, &length);
    });
    std::printf("decrypt, against one ECDH derivation between ready keys (%.1f us):\n",
                ecdh / 1000.0);
    report("decrypt, 144-octet message", measure([&] { keys.decrypt(small); }), ecdh);
    report("decrypt, 4182-octet message (one full record)",
           measure([&] { keys.decrypt(full); }), ecdh);
    const QByteArray tampered = QByteArray(full).replace(100, 1, "g");
    report("decrypt, tag mismatch (4182 octets)", measure([&] { keys.decrypt(tampered); }),
           ecdh);
    report("decrypt, header refused (rs)", measure([&] { keys.decrypt(QByteArray(103, 'x')); }),
           ecdh);

    const double keygen = measure([] {
        EVP_PKEY_free(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1"));
    });
    std::printf("key generation, against one bare P-256 key generation (%.1f us):\n",
                keygen / 1000.0);
    report("ContentEncryption::generateKeys", measure([] { ContentEncryption::generateKeys(); }),
           keygen);
    return 0;
}
