// SPDX-License-Identifier: LGPL-2.1-or-later
// What ContentEncryption::decrypt costs next to the least OpenSSL work that
// a decryption needs, and next to npm's http_ece, the Web Push stack of
// Node.js application servers. Every figure is a ratio measured in this run.
//
//   bench_contentencryption [--node NODE --npm-modules NODE_MODULES]

#include "benchtools.h"
#include "webpushencryptor.h"

#include <Tidewire/ContentEncryption>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QSysInfo>
#include <QtCore/QThread>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>
#include <cstdio>
#include <vector>

using Tidewire::ContentEncryption;

namespace {

// Creates one receiver key pair per run, encrypts a full and a short message to it before any
// timing, and compares ways to decrypt them. LeastWork does the cryptography in this process,
// while HttpEce drives a Node.js child over a line protocol, where start() must succeed before
// run() is called. Both hand their work to Bench::interleaved as operations, and the first
// operation of each group is the base of that group's ratios. LeastWork reuses its fetched
// algorithms, import context and output buffer from call to call, so one object serves one call at
// a time.
template <typename T, auto FreeFunction>
using Owned = Tidewire::OpenSslPtr<T, FreeFunction>;

// The least OpenSSL work of one Web Push decryption, with OpenSSL alone:
// per message, both keys imported from their octets, one ECDH, the five
// HMAC-SHA-256 of RFC 8291 and RFC 8188, and AES-128-GCM over the record.
// What holds no key is made once: the fetched algorithms, the import
// context and the output buffer. Only the length checks that memory safety
// needs are made, and no secret is wiped.
class LeastWork
{
public:
    // Each fetch or context creation returns null on failure, and the constructor does not report
    // it. Fetching here keeps the algorithm lookup out of the timed calls.
    LeastWork(const QByteArray &publicKey, const QByteArray &privateKey,
              const QByteArray &authSecret)
        : publicKey(publicKey), privateKey(privateKey), authSecret(authSecret),
          mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr)),
          cipher(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)),
          importer(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)), plaintext(1 << 16)
    {
    }

    // Must be true before decrypt() is called, because decrypt() uses these three pointers without
    // testing them.
    bool isReady() const { return mac && cipher && importer; }

    // The content length, or -1.
    qsizetype decrypt(const QByteArray &message)
    {
        // The body starts with 16 octets of salt and 4 of record size, then the key id's length at
        // index 20, the key id from 21 and the record after it. With a 65-octet sender key the
        // record starts at 86, so a full message has 86 + 4096 = 4182 octets.
        const auto *body = reinterpret_cast<const unsigned char *>(message.constData());
        const size_t idlen = body[20];
        const unsigned char *keyId = body + 21;
        const unsigned char *record = keyId + idlen;
        const size_t recordSize = size_t(message.size()) - 21 - idlen;
        // The 17 stands for the smallest record, a delimiter octet and the 16-octet tag. This test
        // comes first in the condition, so a recordSize that wrapped around on a short message is
        // never used. The second test keeps the ciphertext within the 65536-octet output buffer.
        if (message.size() < 21 + qsizetype(idlen) + 17 || recordSize - 16 > plaintext.size())
            return -1;

        // Keys: the receiver's pair from its octets (the scalar in the host's
        // byte order, as OpenSSL reads an integer parameter), the sender's
        // public key on the receiver's curve.
        unsigned char scalar[32];
        const qsizetype n = privateKey.size();
        if (n > qsizetype(sizeof scalar))
            return -1;
        const bool littleEndian = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
        // On a little-endian host the octets are reversed: with n = 32, scalar[0] takes
        // privateKey[31]. A big-endian host copies them in order.
        for (qsizetype i = 0; i < n; ++i)
            scalar[i] = quint8(privateKey[littleEndian ? n - 1 - i : i]);
        // The entries point at scalar and publicKey and copy neither, so both must stay alive and
        // unchanged until EVP_PKEY_fromdata has run. A length of 0 for the group name lets OpenSSL
        // measure the string.
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                             const_cast<char *>("prime256v1"), 0),
            OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar, size_t(n)),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(),
                                              size_t(publicKey.size())),
            OSSL_PARAM_construct_end(),
        };
        EVP_PKEY *receiverKey = nullptr;
        // The shared context is initialised again for each message, which is what allows one
        // importer to serve all calls.
        if (EVP_PKEY_fromdata_init(importer.get()) <= 0
            || EVP_PKEY_fromdata(importer.get(), &receiverKey, EVP_PKEY_KEYPAIR,
                                 const_cast<OSSL_PARAM *>(params)) <= 0)
            return -1;
        const Tidewire::EvpPkeyPtr receiver(receiverKey);
        const Tidewire::EvpPkeyPtr sender(EVP_PKEY_new());
        // The order matters: the encoded point can only be read once the key knows its curve, and
        // that comes from the receiver's key.
        if (EVP_PKEY_copy_parameters(sender.get(), receiver.get()) <= 0
            || EVP_PKEY_set1_encoded_public_key(sender.get(), keyId, idlen) <= 0)
            return -1;

        // ECDH; the import checked the sender's point.
        unsigned char secret[32];
        // Holds the buffer's capacity on entry to EVP_PKEY_derive and the length written
        // afterwards. A P-256 secret fills all 32 octets, which is the length the first HMAC
        // reads.
        size_t secretSize = sizeof secret;
        const Tidewire::EvpPkeyCtxPtr derivation(EVP_PKEY_CTX_new(receiver.get(), nullptr));
        if (EVP_PKEY_derive_init(derivation.get()) <= 0
            || EVP_PKEY_derive_set_peer_ex(derivation.get(), sender.get(), 0) <= 0
            || EVP_PKEY_derive(derivation.get(), secret, &secretSize) <= 0)
            return -1;

        // HKDF as five HMACs, with one context.
        const Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> hmac(EVP_MAC_CTX_new(mac.get()));
        char digest[] = "SHA256";
        const OSSL_PARAM macParams[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_CTX_set_params(hmac.get(), macParams) != 1)
            return -1;
        unsigned char prkKey[32], ikm[32], prk[32], cek[32], nonce[32];
        // Computes one HMAC over the concatenated parts and writes 32 octets to out. EVP_MAC_init
        // with a new key restarts the context and keeps the digest set above. After a failure ok
        // stays false and the remaining calls are skipped.
        const auto step = [&](const void *key, size_t keySize,
                              std::initializer_list<std::pair<const void *, size_t>> parts,
                              unsigned char *out) {
            size_t outSize = 0;
            bool ok = EVP_MAC_init(hmac.get(), static_cast<const unsigned char *>(key), keySize,
                                   nullptr)
                == 1;
            for (const auto &[data, size] : parts)
                ok = ok && EVP_MAC_update(hmac.get(), static_cast<const unsigned char *>(data),
                                          size) == 1;
            return ok && EVP_MAC_final(hmac.get(), out, &outSize, 32) == 1;
        };
        // Each step needs the output of an earlier one, and the first failure ends the chain. The
        // lengths are explicit because the labels contain a zero octet at which a string length
        // would stop: "WebPush: info" has 13 characters and counts as 14. The receiver's key goes
        // before the sender's, as the sender hashed them. The closing octet 1 is HKDF's block
        // counter, and one block suffices since no output exceeds 32 octets.
        if (!step(authSecret.constData(), 16, {{secret, 32}}, prkKey)
            || !step(prkKey, 32,
                     {{"WebPush: info\0", 14}, {publicKey.constData(), 65}, {keyId, idlen},
                      {"\x01", 1}},
                     ikm)
            || !step(body, 16, {{ikm, 32}}, prk)
            || !step(prk, 32, {{"Content-Encoding: aes128gcm\0\x01", 29}}, cek)
            || !step(prk, 32, {{"Content-Encoding: nonce\0\x01", 25}}, nonce))
            return -1;

        // One record.
        const Tidewire::EvpCipherCtxPtr gcm(EVP_CIPHER_CTX_new());
        int updated = 0;
        int finished = 0;
        const int cipherSize = int(recordSize - 16);
        // AES-128 takes the first 16 octets of cek, and GCM by default the first 12 of nonce. The
        // nonce needs no change for a sequence number, because the only record has number 0. The
        // tag has to be set before the final call, which compares it; until that succeeds the
        // plaintext is unverified.
        if (EVP_DecryptInit_ex2(gcm.get(), cipher.get(), cek, nonce, nullptr) != 1
            || EVP_DecryptUpdate(gcm.get(), plaintext.data(), &updated, record, cipherSize) != 1
            || EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                   const_cast<unsigned char *>(record + cipherSize))
                != 1
            || EVP_DecryptFinal_ex(gcm.get(), plaintext.data() + updated, &finished) <= 0) {
            // Drops the errors that OpenSSL queued for this thread, so that they do not reach a
            // later call.
            ERR_clear_error();
            return -1;
        }
        qsizetype end = updated + finished;
        // Padding is zero octets after the delimiter, so the last non-zero octet must be the
        // delimiter, and 2 marks the last record. A full message gives end = 4080, finds the 2 at
        // index 4079 and returns 4079. A plaintext of zeros alone ends at 0 and yields -1.
        while (end > 0 && plaintext[size_t(end - 1)] == 0)
            --end;
        return end > 0 && plaintext[size_t(end - 1)] == 2 ? end - 1 : -1;
    }

private:
    QByteArray publicKey, privateKey, authSecret;
    Owned<EVP_MAC, EVP_MAC_free> mac;
    Owned<EVP_CIPHER, EVP_CIPHER_free> cipher;
    Tidewire::EvpPkeyCtxPtr importer;
    // Overwritten by each decrypt(), which returns only the content's length.
    std::vector<unsigned char> plaintext;
};

QByteArray base64url(const QByteArray &bytes)
{
    return WebPushTest::toBase64Url(bytes);
}

// npm http_ece in one Node process, which decrypts the same message with
// the receiver key made once and times its own loop.
class HttpEce
{
public:
    // Empty when it runs, else why not.
    QString start(const QString &node, const QString &modules, const ContentEncryption &keys,
                  const QByteArray &message, const QByteArray &content)
    {
        const QString script = QStringLiteral(TIDEWIRE_BENCHMARKS_DIR "/httpece.mjs");
        // The child's standard error goes straight to this process's, so its diagnostics stay
        // visible and cannot mix with the protocol lines on standard output.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(node, {script, modules});
        if (!process.waitForStarted(30000))
            return QStringLiteral("cannot start %1").arg(node);
        // One line with four fields. Base64url contains neither spaces nor line ends, so both can
        // serve as separators.
        process.write(base64url(keys.privateKey()) + ' ' + base64url(keys.authSecret()) + ' '
                      + base64url(message) + ' ' + base64url(content) + '\n');
        const QByteArray line = readLine();
        // A timeout or an ended child gives an empty line, which fails here too. The text after
        // the six characters of "ready " is kept as the version.
        if (!line.startsWith("ready "))
            return QStringLiteral("node did not start the benchmark");
        version = QString::fromUtf8(line.mid(6));
        return {};
    }

    QString nodeVersion() const { return version; }

    // Sends the number of calls and reads back the total time for them, so the pipe traffic stays
    // outside the figure. The return value is the time per call, as for the other operations.
    double run(qint64 calls)
    {
        process.write(QByteArray::number(calls) + '\n');
        bool ok = false;
        const double total = readLine().toDouble(&ok);
        if (!ok) {
            std::fprintf(stderr, "bench_contentencryption: node stopped answering\n");
            std::exit(1);
        }
        // Its background threads finish what the slice left them, before
        // the next operation is timed.
        QThread::msleep(50);
        return total / double(calls);
    }

    ~HttpEce()
    {
        if (process.state() != QProcess::NotRunning) {
            // Closing the pipe tells the child that no more requests come. It gets ten seconds to
            // end by itself before it is killed.
            process.closeWriteChannel();
            if (!process.waitForFinished(10000))
                process.kill();
        }
    }

private:
    QByteArray readLine()
    {
        // Waits in QProcess itself, so no event loop has to run. The two minutes apply to each
        // wait for new data, not to the whole line.
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(120000))
                return {};
        }
        return process.readLine().trimmed();
    }

    QProcess process;
    QString version;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Discards Qt's log messages, so none is written while an operation is timed. This program's
    // own reports use printf and fprintf and still appear.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QStringList arguments = app.arguments();
    const auto option = [&](const QString &name) {
        const qsizetype i = arguments.indexOf(name);
        // The index must be above 0, which rules out both a missing option (-1) and the program's
        // name. An option given last, without a value, counts as absent.
        return i > 0 && i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
    };

    const ContentEncryption keys = ContentEncryption::generateKeys();
    const WebPushTest::WebPushEncryptor sender{
        keys.publicKey(), keys.authSecret(),
        WebPushTest::fromBase64Url("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
        QByteArray(16, 's')};
    // One full record: 4079 octets of content, the delimiter and the tag.
    const QByteArray fullContent(4079, 'f');
    const QByteArray full = sender.encrypt(fullContent);
    const QByteArray smallContent("When I grow up, I want to be a watermelon");
    const QByteArray small = sender.encrypt(smallContent);
    LeastWork least(keys.publicKey(), keys.privateKey(), keys.authSecret());
    // Checks both decryptors on both messages before timing, since one that gave up early would
    // show a flattering figure. LeastWork can only be compared by length.
    if (!keys.hasKeys() || !least.isReady() || keys.decrypt(full) != fullContent
        || keys.decrypt(small) != smallContent || least.decrypt(full) != fullContent.size()
        || least.decrypt(small) != smallContent.size()) {
        std::fprintf(stderr, "bench_contentencryption: set-up failed\n");
        return 1;
    }

    std::printf("Decryption, per message, medians of rounds timed in turn "
                "(ratio: to the first row of each group):\n");
    std::printf("One full record (4096 octets; body of %lld octets):\n",
                qlonglong(full.size()));
    const QList<Bench::Result> results = Bench::interleaved({
        Bench::timed([&] { least.decrypt(full); }),
        Bench::timed([&] { keys.decrypt(full); }),
    });
    Bench::printRow("least OpenSSL work (imports, ECDH, 5 HMAC, AES-128-GCM)",
                    results[0].nanoseconds, 1.0);
    Bench::printRow("ContentEncryption::decrypt", results[1].nanoseconds, results[1].ratio,
                    "   target: at most 1.05x");

    // Node.js runs in its own group, started only now: its background
    // threads (compilers, garbage collector) would otherwise weigh on
    // whatever is timed next to it.
    HttpEce httpEce;
    const QString node = option(QStringLiteral("--node"));
    const QString modules = option(QStringLiteral("--npm-modules"));
    // Node is started only when both options are given. Otherwise, or if the start fails, the text
    // says why and the remaining groups still run.
    const QString httpEceProblem = node.isEmpty() || modules.isEmpty()
        ? QStringLiteral("pass --node and --npm-modules, or run scripts/benchmark.sh")
        : httpEce.start(node, modules, keys, full, fullContent);
    if (httpEceProblem.isEmpty()) {
        // decrypt is timed again here, so that both rows come from the same rounds. A ratio above
        // 1 means that http_ece takes longer.
        const QList<Bench::Result> npm = Bench::interleaved({
            Bench::timed([&] { keys.decrypt(full); }),
            [&](qint64 calls) { return httpEce.run(calls); },
        });
        // Only the Node.js version is read at run time; the package version is fixed text in this
        // label.
        const QByteArray name = "npm http_ece 1.2.1, Node.js " + httpEce.nodeVersion().toUtf8()
            + ", receiver key reused";
        std::printf("The same message, against npm http_ece:\n");
        Bench::printRow("ContentEncryption::decrypt", npm[0].nanoseconds, 1.0);
        Bench::printRow(name.constData(), npm[1].nanoseconds, npm[1].ratio,
                        "   target: at least 1.25x");
    } else {
        std::printf("  npm http_ece: not measured: %s\n", qPrintable(httpEceProblem));
    }

    std::printf("A short message (41 octets of content; body of %lld octets):\n",
                qlonglong(small.size()));
    // Index 100 lies in the ciphertext, 14 octets into a record that starts at 86. The header and
    // the sender's key stay as they were, and so does the length.
    const QByteArray tampered = QByteArray(full).replace(100, 1, "g");
    const QList<Bench::Result> smallResults = Bench::interleaved({
        Bench::timed([&] { least.decrypt(small); }),
        Bench::timed([&] { keys.decrypt(small); }),
        Bench::timed([&] { keys.decrypt(tampered); }),
    });
    Bench::printRow("least OpenSSL work", smallResults[0].nanoseconds, 1.0);
    Bench::printRow("ContentEncryption::decrypt", smallResults[1].nanoseconds,
                    smallResults[1].ratio);
    // This row's ratio also refers to the least work on the short message, although it handles a
    // full record.
    Bench::printRow("ContentEncryption::decrypt, full record, tag mismatch",
                    smallResults[2].nanoseconds, smallResults[2].ratio);

    std::printf("Key generation:\n");
    const QList<Bench::Result> keygen = Bench::interleaved({
        Bench::timed([] {
            // The key is freed within the timed call, so the figure includes its release.
            EVP_PKEY_free(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1"));
        }),
        Bench::timed([] { ContentEncryption::generateKeys(); }),
    });
    Bench::printRow("one bare P-256 key generation", keygen[0].nanoseconds, 1.0);
    Bench::printRow("ContentEncryption::generateKeys", keygen[1].nanoseconds, keygen[1].ratio);
    return 0;
}
