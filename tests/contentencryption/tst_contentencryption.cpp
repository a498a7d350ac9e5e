// SPDX-License-Identifier: LGPL-2.1-or-later
// ContentEncryption: decryption of "aes128gcm" messages (RFC 8291, RFC 8188)
// against the RFC's worked example and a sender built on OpenSSL, bodies cut
// short, altered or badly padded, sender keys that are no P-256 point, and
// the key set itself (its sizes, moves and generated keys), with every
// warning that each failure writes.

#include "../common/logrecorder.h"
#include "opensslerror.h"
#include "rfcexample.h"
#include "webpushencryptor.h"

#include <Tidewire/ContentEncryption>

#include <QtCore/QtEndian>
#include <QtTest/QTest>

#include <optional>
#include <type_traits>
#include <utility>

using Tidewire::ContentEncryption;
using WebPushTest::WebPushEncryptor;

static_assert(!std::is_copy_constructible_v<ContentEncryption>);
static_assert(!std::is_copy_assignable_v<ContentEncryption>);
static_assert(std::is_nothrow_move_constructible_v<ContentEncryption>);
static_assert(std::is_nothrow_move_assignable_v<ContentEncryption>);

namespace {

const QString NotAes128gcm = QStringLiteral(
    "The message body is not in the \"aes128gcm\" content coding (RFC 8188, RFC 8291): its "
    "header or record is missing or malformed. A body in the legacy \"aesgcm\" coding, or one "
    "cut short, is not decrypted.");

// The warnings since the last call, one a line.
QString takeWarnings()
{
    return LogRecorder::takeWarnings().join(u'\n');
}

QByteArray withOctet(QByteArray bytes, qsizetype index, quint8 value)
{
    bytes[index] = char(value);
    return bytes;
}

QByteArray flipped(const QByteArray &bytes, qsizetype index)
{
    return withOctet(bytes, index, quint8(bytes.at(index)) ^ 0x01);
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

} // namespace

class tst_ContentEncryption : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { LogRecorder::takeWarnings(); }
    void cleanupTestCase() { recorder.reset(); }

    void rfcExample();
    void encryptorReproducesRfcBody();
    void decrypt_data();
    void decrypt();
    void truncatedBodies();
    void invalidSenderKeysNeverReachTheKeyExchange_data();
    void invalidSenderKeysNeverReachTheKeyExchange();
    void alteredOctets();

    void hasKeys_data();
    void hasKeys();
    void defaultConstructed();
    void moves();
    void shortPrivateKeys_data();
    void shortPrivateKeys();
    void generateKeys();

private:
    ContentEncryption rfcKeys() const
    {
        return ContentEncryption(rfc.receiverPublicKey, rfc.receiverPrivateKey, rfc.authSecret);
    }
    // Encrypts for the example's receiver with the example's sender and salt.
    WebPushEncryptor rfcSender() const
    {
        return WebPushEncryptor{rfc.receiverPublicKey, rfc.authSecret, rfc.senderPrivateKey,
                                rfc.salt};
    }

    RfcExample rfc;
    std::optional<LogRecorder> recorder; // for the whole run: every warning is asserted
};

void tst_ContentEncryption::initTestCase()
{
    rfc = RfcExample::load();
    QVERIFY2(rfc.isValid(), "tests/data/rfc8291-example.txt is missing or incomplete");
    recorder.emplace();
}

void tst_ContentEncryption::rfcExample()
{
    QCOMPARE(rfcKeys().decrypt(rfc.body), rfc.plaintext);
    QCOMPARE(takeWarnings(), QString());
}

void tst_ContentEncryption::encryptorReproducesRfcBody()
{
    const WebPushEncryptor sender = rfcSender();
    QCOMPARE(sender.senderPublicKey(), rfc.senderPublicKey);
    QCOMPARE(sender.encrypt(rfc.plaintext), rfc.body);
}

void tst_ContentEncryption::decrypt_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("receiverPublicKey");
    QTest::addColumn<QByteArray>("receiverPrivateKey");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("log");

    const WebPushEncryptor sender = rfcSender();
    const QByteArray header = sender.header();
    const QByteArray content = QByteArrayLiteral("Hello");
    const QStringList none;
    const QStringList gcmFailed{LogRecorder::client(openSslText(0))};
    const QStringList keysNotLoaded{
        LogRecorder::client(QStringLiteral("Failed to load EC keys!"))};
    // Said when the body, not the receiver's keys, is at fault.
    const QString notAes128gcm = LogRecorder::client(NotAes128gcm);
    const QStringList senderKeyNotLoaded = keysNotLoaded + QStringList{notAes128gcm};
    const QString notOnCurve = LogRecorder::client(ecErrorText(EC_R_POINT_IS_NOT_ON_CURVE));
    const QStringList idlenExceeds{
        LogRecorder::client(QStringLiteral("idlen exceeds encrypted message size!")), notAes128gcm};
    const QStringList tooShort{
        LogRecorder::client(QStringLiteral("Encrypted message is too short!"))};
    const QStringList badPadding{LogRecorder::client(QStringLiteral(
        "The decrypted record's padding is malformed (RFC 8188, section 2): it lacks the final "
        "delimiter 0x02, or octets behind it are not zero."))};

    const auto row = [&](const char *name, const QByteArray &message, const QByteArray &expected,
                         const QStringList &log) {
        QTest::newRow(name) << message << rfc.receiverPublicKey << rfc.receiverPrivateKey
                            << expected << log;
    };
    const auto single = [&](const QByteArray &padded) {
        return header + sender.encryptRecord(padded);
    };

    // RFC 8188, section 2: content, the delimiter 0x02, then zero octets.
    row("padding: content holding 0x02", single(QByteArray("a\x02" "b\x02" "\x02\0\0", 7)),
        "a\x02" "b\x02", none);
    row("padding: content ending in 0x02 0x00", single(QByteArray("x\x02\0\x02\0", 5)),
        QByteArray("x\x02\0", 3), none);
    row("padding: 300 zero octets", single(content + '\x02' + QByteArray(300, '\0')), content,
        none);
    row("padding: non-zero octet behind the delimiter",
        single(content + QByteArray("\x02\0\x07\0", 4)), {}, badPadding);
    row("padding: delimiter 0x01 of a non-final record", single(content + '\x01'), {}, badPadding);
    row("padding: no delimiter", single(content), {}, badPadding);
    row("padding: zero octets only", single(QByteArray(4, '\0')), {}, badPadding);
    row("padding: delimiter at position 0", single(QByteArray("\x02\0\0", 3)), {}, none);
    row("padding: delimiter at position 0 before content", single("\x02" "abc"), {},
        badPadding);

    // RFC 8188, section 2.1: 21 header octets, keyid, one record with tag.
    row("size: empty", {}, {}, tooShort);
    row("size: 21 octets", rfc.body.left(21), {}, tooShort);
    row("size: 22 octets, idlen 0", rfc.salt + bigEndian32(4096) + '\0' + 'x', {}, idlenExceeds);
    // rs is checked before the length.
    row("size: 22 octets, rs 17", rfc.salt + bigEndian32(17) + '\0' + 'x', {},
        {LogRecorder::client(QStringLiteral("unexpected rs: 17")), notAes128gcm});
    row("size: idlen + 37", rfc.body.left(65 + 37), {}, idlenExceeds);
    row("size: idlen + 38, 17-octet record of the delimiter", single("\x02"), {}, none);
    row("size: idlen + 38, 17-octet record without delimiter", single("A"), {}, badPadding);
    row("size: idlen 255, idlen + 37", QByteArray(16, 's') + bigEndian32(4096) + '\xff'
            + QByteArray(255 + 16, '\x04'),
        {}, idlenExceeds);
    row("size: idlen 255, idlen + 38", QByteArray(16, 's') + bigEndian32(4096) + '\xff'
            + QByteArray(255 + 17, '\x04'),
        {}, QStringList{LogRecorder::client(ecErrorText(EC_R_INVALID_ENCODING))} + senderKeyNotLoaded);

    // A body in the legacy "aesgcm" coding carries no header (its salt and
    // key travel in header fields): read as aes128gcm, its first octets
    // make nonsense of rs and idlen.
    row("legacy aesgcm: the record alone", rfc.body.mid(86), {}, idlenExceeds);

    // RFC 8188, section 2: any rs from 18 up, as long as the single record
    // is no longer than rs. The value is printed unsigned.
    const auto withRs = [&](quint32 rs, const QByteArray &padded) {
        WebPushEncryptor s = sender;
        s.recordSize = rs;
        return s.header() + s.encryptRecord(padded);
    };
    const auto exceeds = [](qsizetype record, quint32 rs) {
        return QStringList{LogRecorder::client(
            QStringLiteral("Encrypted record of %1 octets exceeds rs: %2").arg(record).arg(rs))};
    };
    row("rs: 0", withRs(0, content + '\x02'), {},
        {LogRecorder::client(QStringLiteral("unexpected rs: 0")), notAes128gcm});
    row("rs: 17", withRs(17, "\x02"), {},
        {LogRecorder::client(QStringLiteral("unexpected rs: 17")), notAes128gcm});
    row("rs: 18, the smallest, filled by its record", withRs(18, "x\x02"), "x", none);
    row("rs: 18, record of 19 octets", withRs(18, "xy\x02"), {}, exceeds(19, 18));
    // Swift senders: rs is the padded content plus the tag, 4010 octets
    // for the most that fits a 4096-octet body.
    const QByteArray swiftContent(3993, 'S');
    row("rs: its record's own length, 4010", withRs(4010, swiftContent + '\x02'), swiftContent,
        none);
    row("rs: one octet less than its record", withRs(4009, swiftContent + '\x02'), {},
        exceeds(4010, 4009));
    row("rs: 4097", withOctet(rfc.body, 19, 0x01), rfc.plaintext, none);
    row("rs: 4096 written little-endian", rfc.salt + bigEndian32(0x00100000) + rfc.body.mid(20),
        rfc.plaintext, none);
    row("rs: 0xffffffff", rfc.salt + bigEndian32(0xffffffff) + rfc.body.mid(20), rfc.plaintext,
        none);
    row("rs: 4096, record of 5017 octets", single(QByteArray(5000, 'w') + '\x02'), {},
        exceeds(5017, 4096));
    // A sender that splits its content into 4096-octet records (RFC 8188,
    // section 2): Web Push messages have one record (RFC 8291, section 4).
    row("rs: two records",
        single(QByteArray(4079, 'r') + '\x01') + sender.encryptRecord("r\x02", 1), {},
        exceeds(4096 + 18, 4096));

    // Everything the keys derive from is authenticated by the GCM tag.
    row("tampered: salt", flipped(rfc.body, 0), {}, gcmFailed);
    row("tampered: ciphertext", flipped(rfc.body, 86), {}, gcmFailed);
    row("tampered: tag", flipped(rfc.body, rfc.body.size() - 1), {}, gcmFailed);
    row("tampered: octet removed from the end", rfc.body.chopped(1), {}, gcmFailed);
    row("tampered: octet appended", rfc.body + 'x', {}, gcmFailed);
    row("tampered: keyid is another point on the curve",
        sender.header(WebPushTest::p256PublicKey("\x07")) + rfc.body.mid(86), {}, gcmFailed);
    {
        WebPushEncryptor otherReceiver = sender;
        otherReceiver.receiverPublicKey = rfc.senderPublicKey;
        row("encrypted for another receiver key", otherReceiver.encrypt(content), {}, gcmFailed);
        WebPushEncryptor otherSecret = sender;
        otherSecret.authSecret = flipped(rfc.authSecret, 15);
        row("encrypted for another auth secret", otherSecret.encrypt(content), {}, gcmFailed);
    }

    // The sender key in keyid, and the receiver's own key pair.
    row("keyid: idlen 0", rfc.salt + bigEndian32(4096) + '\0' + rfc.body.mid(86), {},
        QStringList{LogRecorder::client(ecErrorText(EC_R_BUFFER_TOO_SMALL))} + senderKeyNotLoaded);
    row("keyid: 65 octets off the curve", flipped(rfc.body, 85), {},
        QStringList{notOnCurve} + senderKeyNotLoaded);
    // The sender's key is checked once, on import (P-256 has cofactor 1);
    // each of these fails there or in the ECDH.
    const QByteArray record = rfc.body.mid(86);
    const QByteArray x1 = QByteArray(31, '\0') + '\x01'; // x = 1 is on no point of P-256
    row("keyid: truncated to 64 octets", sender.header(rfc.senderPublicKey.first(64)) + record,
        {}, QStringList{LogRecorder::client(ecErrorText(EC_R_INVALID_ENCODING))} + senderKeyNotLoaded);
    // X = p is X = 0 unreduced, and (0, sqrt(b)) lies on the curve.
    row("keyid: X of p, on the curve if reduced",
        sender.header('\x04'
                      + QByteArray::fromHex("ffffffff00000001000000000000000000000000ffffffff"
                                            "ffffffffffffffff66485c780e2f83d72433bd5d84a06bb6"
                                            "541c2af31dae871728bf856a174f93f4"))
            + record,
        {}, QStringList{LogRecorder::client(ecErrorText(EC_R_INVALID_ENCODING))} + senderKeyNotLoaded);
    row("keyid: compressed, no point with that X", sender.header('\x02' + x1) + record, {},
        QStringList{LogRecorder::client(ecErrorText(EC_R_INVALID_COMPRESSED_POINT))}
            + senderKeyNotLoaded);
    row("keyid: the point at infinity", sender.header(QByteArray(1, '\0')) + record, {},
        QStringList{LogRecorder::client(ecErrorText(EC_R_POINT_AT_INFINITY))});
    // A valid key in another encoding derives the same ECDH secret, but
    // key_info holds the key id as sent.
    row("keyid: the sender's key compressed",
        sender.header(char(2 + (rfc.senderPublicKey.back() & 1)) + rfc.senderPublicKey.mid(1, 32))
            + record,
        {}, gcmFailed);
    QTest::newRow("receiver: public key off the curve")
        << rfc.body << flipped(rfc.receiverPublicKey, 64) << rfc.receiverPrivateKey
        << QByteArray() << QStringList{notOnCurve} + keysNotLoaded;
    QTest::newRow("receiver and keyid off the curve")
        << flipped(rfc.body, 85) << flipped(rfc.receiverPublicKey, 64) << rfc.receiverPrivateKey
        << QByteArray() << QStringList{notOnCurve, notOnCurve} + keysNotLoaded;
    // OpenSSL imports a zero scalar; ECDH with it fails.
    QTest::newRow("receiver: private key zero")
        << rfc.body << rfc.receiverPublicKey << QByteArray(32, '\0') << QByteArray()
        << QStringList{LogRecorder::client(ecErrorText(EC_R_POINT_AT_INFINITY))};
}

void tst_ContentEncryption::decrypt()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, receiverPublicKey);
    QFETCH(QByteArray, receiverPrivateKey);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, log);

    const ContentEncryption keys(receiverPublicKey, receiverPrivateKey, rfc.authSecret);
    QVERIFY(keys.hasKeys());
    const QByteArray result = keys.decrypt(message);
    QCOMPARE(result, expected);
    QCOMPARE(takeWarnings(), log.join(u'\n'));
    // Nothing is left behind for a later warning to report.
    QCOMPARE(ERR_peek_error(), 0ul);
}

// What the receiver's ECDH gives with a sender key that OpenSSL refused to
// import but kept in the key object anyway (a refused encoded point stays
// in the key): the secret that a receiver which skipped the import's check
// would derive. Empty when even the key exchange refuses it.
QByteArray leakedSecret(const QByteArray &receiverPublicKey, const QByteArray &receiverPrivateKey,
                        const QByteArray &senderKey)
{
    Tidewire::EvpPkeyPtr receiver;
    {
        OSSL_PARAM params[4];
        QByteArray scalar = receiverPrivateKey;
        Tidewire::BignumPtr d(BN_bin2bn(WebPushTest::uchars(scalar), int(scalar.size()), nullptr));
        QByteArray le(32, '\0');
        BN_bn2nativepad(d.get(), reinterpret_cast<unsigned char *>(le.data()), 32);
        char curve[] = "prime256v1";
        params[0] = OSSL_PARAM_construct_utf8_string("group", curve, 0);
        params[1] = OSSL_PARAM_construct_octet_string("pub", const_cast<char *>(receiverPublicKey.constData()),
                                                      size_t(receiverPublicKey.size()));
        params[2] = OSSL_PARAM_construct_BN("priv", reinterpret_cast<unsigned char *>(le.data()), 32);
        params[3] = OSSL_PARAM_construct_end();
        const Tidewire::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY *key = nullptr;
        if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0
            || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) <= 0)
            key = nullptr;
        receiver.reset(key);
    }
    Tidewire::EvpPkeyPtr sender(EVP_PKEY_new());
    if (!receiver || !sender || EVP_PKEY_copy_parameters(sender.get(), receiver.get()) <= 0) {
        ERR_clear_error();
        return {};
    }
    // The result is ignored on purpose: this is the fault under test.
    EVP_PKEY_set1_encoded_public_key(sender.get(), WebPushTest::uchars(senderKey), size_t(senderKey.size()));
    const Tidewire::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(receiver.get(), nullptr));
    QByteArray secret(32, '\0');
    size_t length = size_t(secret.size());
    const bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) > 0
        && EVP_PKEY_derive_set_peer_ex(ctx.get(), sender.get(), 0) > 0
        && EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(secret.data()), &length) > 0
        && length == 32;
    ERR_clear_error();
    return derived ? secret : QByteArray();
}

void tst_ContentEncryption::invalidSenderKeysNeverReachTheKeyExchange_data()
{
    QTest::addColumn<QByteArray>("senderKey");
    // Off the curve: the example's sender key with its last octet changed.
    QTest::newRow("off the curve") << flipped(rfc.senderPublicKey, 64);
    // (1, 1) lies on y^2 = x^3 - 3x + 3, a curve that shares P-256's a,
    // which is all that the formulas of an invalid-curve attack need.
    QTest::newRow("on another curve with P-256's a")
        << QByteArray::fromHex("04" + QByteArray(63, '0') + "1" + QByteArray(63, '0') + "1");
    // (0, 0) lies on y^2 = x^3 - 3x, with a point of order 2.
    QTest::newRow("origin") << QByteArray::fromHex("04" + QByteArray(128, '0'));
    QTest::newRow("point at infinity") << QByteArray(1, '\0');
}

// A sender key that is not a point of P-256 must never reach the ECDH: a
// message made with the secret that the ECDH would give for it (found by
// running OpenSSL's ECDH on the refused key, as a receiver that skipped
// the import's check would) must not decrypt. Checked on the outcome, not
// on a log line.
void tst_ContentEncryption::invalidSenderKeysNeverReachTheKeyExchange()
{
    QFETCH(QByteArray, senderKey);
    const QByteArray secret = leakedSecret(rfc.receiverPublicKey, rfc.receiverPrivateKey, senderKey);
    const WebPushEncryptor sender = rfcSender();
    const QByteArray keys = sender.keyAndNonceFrom(secret, senderKey);
    // Without a secret, a message that no key opens: only a crash or a
    // success would tell then.
    const QByteArray message = sender.header(senderKey)
        + (keys.isEmpty() ? sender.encryptRecord("secret\x02")
                          : WebPushEncryptor::encryptRecordWith(keys, "secret\x02"));
    QVERIFY2(rfcKeys().decrypt(message).isEmpty(),
             "a message keyed by an invalid sender key decrypted: the key reached the ECDH");
    LogRecorder::takeWarnings();
    QCOMPARE(ERR_peek_error(), 0ul);
}

// Each prefix of the example fails with the warning of the first check it
// cannot pass, and nothing of the content comes out.
void tst_ContentEncryption::truncatedBodies()
{
    const ContentEncryption keys = rfcKeys();
    for (qsizetype size = 0; size < rfc.body.size(); ++size) {
        const QString expected = size <= 21
            ? LogRecorder::client(QStringLiteral("Encrypted message is too short!"))
            : size < 65 + 38
            ? LogRecorder::client(QStringLiteral("idlen exceeds encrypted message size!"))
                + u'\n' + LogRecorder::client(NotAes128gcm)
            : LogRecorder::client(openSslText(0));
        QVERIFY2(keys.decrypt(rfc.body.left(size)).isEmpty(), qPrintable(QString::number(size)));
        QCOMPARE(takeWarnings(), expected);
    }
}

// No single changed octet anywhere in the message yields content, but for
// rs (octets 16 to 19), which nothing authenticates: another rs that still
// covers the record yields the same content.
void tst_ContentEncryption::alteredOctets()
{
    const ContentEncryption keys = rfcKeys();
    for (qsizetype i = 0; i < rfc.body.size(); ++i) {
        const QByteArray content = keys.decrypt(flipped(rfc.body, i));
        const QString warnings = takeWarnings();
        if (i >= 16 && i < 20) {
            QVERIFY2(content == rfc.plaintext, qPrintable(QStringLiteral("octet %1").arg(i)));
            QCOMPARE(warnings, QString());
        } else {
            QVERIFY2(content.isEmpty(), qPrintable(QStringLiteral("octet %1").arg(i)));
            QVERIFY2(!warnings.isEmpty(), qPrintable(QStringLiteral("octet %1").arg(i)));
        }
    }
}

void tst_ContentEncryption::hasKeys_data()
{
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("privateKey");
    QTest::addColumn<QByteArray>("authSecret");
    QTest::addColumn<bool>("usable");

    const auto pub = [](int size) { return QByteArray(size, 'P'); };
    const auto priv = [](int size) { return QByteArray(size, 'k'); };
    const auto secret = [](int size) { return QByteArray(size, 's'); };
    QTest::newRow("65/32/16") << pub(65) << priv(32) << secret(16) << true;
    QTest::newRow("private key 1 octet") << pub(65) << priv(1) << secret(16) << true;
    QTest::newRow("private key 31 octets") << pub(65) << priv(31) << secret(16) << true;
    QTest::newRow("public key 64 octets") << pub(64) << priv(32) << secret(16) << false;
    QTest::newRow("public key 66 octets") << pub(66) << priv(32) << secret(16) << false;
    QTest::newRow("private key empty") << pub(65) << priv(0) << secret(16) << false;
    QTest::newRow("private key 33 octets") << pub(65) << priv(33) << secret(16) << false;
    QTest::newRow("auth secret 15 octets") << pub(65) << priv(32) << secret(15) << false;
    QTest::newRow("auth secret 17 octets") << pub(65) << priv(32) << secret(17) << false;
    QTest::newRow("three empty arrays") << QByteArray() << QByteArray() << QByteArray() << false;
}

// Only the sizes decide; the arrays are kept as given. A set that is not
// usable decrypts nothing and says nothing.
void tst_ContentEncryption::hasKeys()
{
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, privateKey);
    QFETCH(QByteArray, authSecret);
    QFETCH(bool, usable);

    const ContentEncryption keys(publicKey, privateKey, authSecret);
    QCOMPARE(keys.hasKeys(), usable);
    QCOMPARE(keys.publicKey(), publicKey);
    QCOMPARE(keys.privateKey(), privateKey);
    QCOMPARE(keys.authSecret(), authSecret);
    if (!usable) {
        QCOMPARE(keys.decrypt(rfc.body), QByteArray());
        QCOMPARE(takeWarnings(), QString());
    }
}

void tst_ContentEncryption::defaultConstructed()
{
    const ContentEncryption keys;
    QVERIFY(!keys.hasKeys());
    QVERIFY(keys.publicKey().isEmpty());
    QVERIFY(keys.privateKey().isEmpty());
    QVERIFY(keys.authSecret().isEmpty());
    QCOMPARE(keys.decrypt(rfc.body), QByteArray());
    QCOMPARE(takeWarnings(), QString());
}

void tst_ContentEncryption::moves()
{
    const auto holdsRfcKeys = [this](const ContentEncryption &keys) {
        return keys.hasKeys() && keys.publicKey() == rfc.receiverPublicKey
            && keys.privateKey() == rfc.receiverPrivateKey && keys.authSecret() == rfc.authSecret
            && keys.decrypt(rfc.body) == rfc.plaintext;
    };
    const auto isEmptySet = [](const ContentEncryption &keys) {
        return !keys.hasKeys() && keys.publicKey().isEmpty() && keys.privateKey().isEmpty()
            && keys.authSecret().isEmpty();
    };

    ContentEncryption first = rfcKeys();
    ContentEncryption second(std::move(first));
    QVERIFY(isEmptySet(first));
    QVERIFY(holdsRfcKeys(second));

    // Assigned over a set with other keys, which are released.
    ContentEncryption third(rfc.senderPublicKey, rfc.senderPrivateKey, rfc.salt);
    third = std::move(second);
    QVERIFY(isEmptySet(second));
    QVERIFY(holdsRfcKeys(third));

    // A moved-from set takes keys again.
    first = std::move(third);
    QVERIFY(holdsRfcKeys(first));
    QVERIFY(isEmptySet(third));

    // Self-move through a reference, as it happens in generic code; the
    // direct form would only draw a -Wself-move warning.
    ContentEncryption &alias = first;
    first = std::move(alias);
    QVERIFY(holdsRfcKeys(first));

    // Moving an empty set empties the destination.
    first = std::move(third);
    QVERIFY(isEmptySet(first));
}

void tst_ContentEncryption::shortPrivateKeys_data()
{
    QTest::addColumn<QByteArray>("privateKey");

    // Scalars with leading zero octets are stored in their minimal length;
    // the padded form is accepted as well.
    QTest::newRow("1 octet") << QByteArray("\x01");
    QTest::newRow("31 octets") << rfc.receiverPrivateKey.mid(1);
    QTest::newRow("32 octets with a leading zero octet") << '\0' + rfc.receiverPrivateKey.mid(1);
}

void tst_ContentEncryption::shortPrivateKeys()
{
    QFETCH(QByteArray, privateKey);

    WebPushEncryptor sender = rfcSender();
    sender.receiverPublicKey = WebPushTest::p256PublicKey(privateKey);
    QCOMPARE(sender.receiverPublicKey.size(), 65);
    const ContentEncryption keys(sender.receiverPublicKey, privateKey, rfc.authSecret);
    QVERIFY(keys.hasKeys());
    QCOMPARE(keys.decrypt(sender.encrypt(rfc.plaintext)), rfc.plaintext);
    QCOMPARE(takeWarnings(), QString());
}

void tst_ContentEncryption::generateKeys()
{
    const ContentEncryption keys = ContentEncryption::generateKeys();
    const ContentEncryption other = ContentEncryption::generateKeys();
    for (const ContentEncryption *set : {&keys, &other}) {
        QVERIFY(set->hasKeys());
        QCOMPARE(set->publicKey().size(), 65);
        QCOMPARE(set->publicKey().at(0), '\x04');
        QVERIFY(set->privateKey().size() >= 1 && set->privateKey().size() <= 32);
        QVERIFY2(set->privateKey().at(0) != '\0', "the private key is not in its minimal form");
        QCOMPARE(set->authSecret().size(), 16);
        // The exported halves belong together.
        QCOMPARE(WebPushTest::p256PublicKey(set->privateKey()), set->publicKey());
    }
    QVERIFY(keys.publicKey() != other.publicKey());
    QVERIFY(keys.privateKey() != other.privateKey());
    QVERIFY(keys.authSecret() != other.authSecret());

    WebPushEncryptor sender = rfcSender();
    sender.receiverPublicKey = keys.publicKey();
    sender.authSecret = keys.authSecret();
    const QByteArray message = sender.encrypt(rfc.plaintext);
    const ContentEncryption rebuilt(keys.publicKey(), keys.privateKey(), keys.authSecret());
    QVERIFY(rebuilt.hasKeys());
    QCOMPARE(rebuilt.decrypt(message), rfc.plaintext);
    QCOMPARE(keys.decrypt(message), rfc.plaintext);
    QCOMPARE(takeWarnings(), QString());
}

QTEST_GUILESS_MAIN(tst_ContentEncryption)
#include "tst_contentencryption.moc"
