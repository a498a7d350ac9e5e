// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_RFCEXAMPLE_H
#define TIDEWIRE_TESTS_RFCEXAMPLE_H

// The worked example of RFC 8291 (section 5 and appendix A), read from
// tests/data/rfc8291-example.txt: "name = value" lines, values base64url.

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QHash>

struct RfcExample
{
    QByteArray plaintext;
    QByteArray senderPublicKey;   // as_public
    QByteArray senderPrivateKey;  // as_private
    QByteArray receiverPublicKey; // ua_public
    QByteArray receiverPrivateKey; // ua_private
    QByteArray salt;
    QByteArray authSecret;
    QByteArray body; // the whole aes128gcm message

    // Empty fields if the file cannot be read; callers check isValid().
    static RfcExample load()
    {
        QFile file(QStringLiteral(TIDEWIRE_TESTDATA_DIR "/rfc8291-example.txt"));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return {};
        QHash<QByteArray, QByteArray> values;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            const qsizetype equals = line.indexOf('=');
            if (line.isEmpty() || line.startsWith('#') || equals < 0)
                continue;
            const auto decoded = QByteArray::fromBase64Encoding(
                line.mid(equals + 1).trimmed(),
                QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
            if (decoded)
                values.insert(line.left(equals).trimmed(), *decoded);
        }
        return {values.value("plaintext"),  values.value("as_public"),
                values.value("as_private"), values.value("ua_public"),
                values.value("ua_private"), values.value("salt"),
                values.value("auth_secret"), values.value("body")};
    }

    bool isValid() const
    {
        return plaintext.size() == 41 && senderPublicKey.size() == 65
            && senderPrivateKey.size() == 32 && receiverPublicKey.size() == 65
            && receiverPrivateKey.size() == 32 && salt.size() == 16 && authSecret.size() == 16
            && body.size() == 144;
    }
};

#endif // TIDEWIRE_TESTS_RFCEXAMPLE_H
