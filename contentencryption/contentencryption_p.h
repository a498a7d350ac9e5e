// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_CONTENTENCRYPTION_P_H
#define TIDEWIRE_CONTENTENCRYPTION_P_H

#include <Tidewire/contentencryption.h>
#include "opensslptr_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>

#include <optional>

namespace Tidewire {

// The key material of one ContentEncryption; never changed once made.
struct ContentEncryptionKeys
{
    QByteArray publicKey;  // uncompressed P-256 point
    QByteArray privateKey; // big-endian scalar, minimal length
    QByteArray authSecret; // RFC 8291 authentication secret
};

struct ContentEncryptionPrivate
{
    // ContentEncryption::decrypt that tells empty content (an empty array)
    // from a message that does not decrypt (nullopt, after the warning).
    static std::optional<QByteArray> decrypt(const ContentEncryption &keys,
                                             const QByteArray &message);
    // A usable set whose private key belongs to its public key. Quiet: the
    // caller says what it does about a set that fails.
    static bool isKeyPair(const ContentEncryption &keys);
};

// n octets from the OpenSSL random generator, or an empty array.
QByteArray randomBytes(qsizetype n);

// An EC key on P-256 from its public point and, if not empty, its private
// scalar. Null if OpenSSL refuses the octets, after a warning with OpenSSL's
// error text unless the caller asks for none.
enum class ImportFailure { Warn, Quiet };
EvpPkeyPtr importEcKey(QByteArrayView publicKey, QByteArrayView privateKey,
                       ImportFailure failure = ImportFailure::Warn);

// A public key on the curve of sameCurveAs from its encoded point; what
// importEcKey accepts without a private key, and the same warning when
// OpenSSL refuses the octets.
EvpPkeyPtr importEcPublicKey(const EVP_PKEY *sameCurveAs, QByteArrayView publicKey);

// The text of the oldest error in this thread's OpenSSL error queue; the
// queue is cleared, so stale errors never show up in a later message.
QByteArray takeOpenSslError();

} // namespace Tidewire

#endif // TIDEWIRE_CONTENTENCRYPTION_P_H
