// SPDX-License-Identifier: LGPL-2.1-or-later
// ContentEncryption::decrypt with the RFC 8291 example's receiver keys.
// The first input octet picks what the rest is:
//   odd:  a whole message body, as a push server might deliver anything;
//   even: the padded plaintext of a record, which is encrypted into a valid
//         message first, so that the padding rules are reached past the
//         GCM tag check. Bits 1 and 2 pick the header's rs: 4096, the
//         record's own length, one octet less than that, or 18.

#include "fuzzfailure.h"
#include "webpushencryptor.h"

#include <Tidewire/ContentEncryption>

#include <QtCore/QtEndian>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

const QByteArray ReceiverPublicKey = WebPushTest::fromBase64Url(
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
const QByteArray ReceiverPrivateKey =
    WebPushTest::fromBase64Url("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94");
const QByteArray AuthSecret = WebPushTest::fromBase64Url("BTBZMqHH6r4Tts7J_aSIgg");
const QByteArray SenderPrivateKey =
    WebPushTest::fromBase64Url("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw");
const QByteArray Salt = WebPushTest::fromBase64Url("DGv6ra1nlYgDCS1FRnbzlw");

void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

// RFC 8188, section 2: content, the delimiter 0x02, then zero octets only.
// Any other plaintext has no content.
bool isContentOf(const QByteArray &content, const QByteArray &plaintext)
{
    qsizetype end = plaintext.size();
    while (end > 0 && plaintext.at(end - 1) == '\0')
        --end;
    const bool wellFormed = end > 1 && plaintext.at(end - 1) == '\x02';
    return wellFormed ? content == plaintext.first(end - 1) : content.isEmpty();
}

quint32 bigEndian32(const char *octets)
{
    return qFromBigEndian<quint32>(octets);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(silence);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Tidewire::ContentEncryption keys(ReceiverPublicKey, ReceiverPrivateKey,
                                                  AuthSecret);
    // The sender's key derivation is the same for every input.
    static const WebPushTest::WebPushEncryptor sender{ReceiverPublicKey, AuthSecret,
                                                      SenderPrivateKey, Salt};
    static const QByteArray senderKey = sender.senderPublicKey();
    static const QByteArray keyAndNonce = sender.keyAndNonce();
    if (size < 1)
        return 0;
    // No copy: the sanitizer sees the input's exact bounds.
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));

    if (data[0] & 1) {
        const QByteArray content = keys.decrypt(input);
        if (!content.isEmpty()) {
            // A single record no longer than rs, which is at least 18; the
            // plaintext is the record less its tag, and ends in a delimiter.
            const qsizetype record = input.size() - 21 - quint8(input.at(20));
            const quint32 rs = bigEndian32(input.constData() + 16);
            if (rs < 18 || quint64(record) > rs || content.size() > record - 17)
                fuzzFailure("content decrypted from a body that breaks rs or holds no room for it");
        }
    } else {
        const QByteArray record =
            WebPushTest::WebPushEncryptor::encryptRecordWith(keyAndNonce, input);
        const quint32 ownLength = quint32(record.size());
        const quint32 choices[] = {4096, ownLength, ownLength - 1, 18};
        const quint32 rs = choices[(data[0] >> 1) & 3];
        QByteArray header = Salt + QByteArray(4, '\0') + char(senderKey.size()) + senderKey;
        qToBigEndian(rs, header.data() + 16);
        const QByteArray content = keys.decrypt(header + record);
        const bool fits = rs >= 18 && ownLength <= rs;
        if (!isContentOf(content, fits ? input : QByteArray()))
            fuzzFailure("a message of our own encryptor did not decrypt to its content");
    }
    return 0;
}
