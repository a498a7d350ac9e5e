// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_CONTENTENCRYPTION_H
#define TIDEWIRE_CONTENTENCRYPTION_H

#include "tidewire_export.h"

#include <QtCore/QByteArray>

#include <memory>

namespace Tidewire {

struct ContentEncryptionKeys;

// The receiving side of Web Push message encryption (RFC 8291): a P-256 key
// pair and a 16-octet authentication secret, and decryption of messages in
// the "aes128gcm" content coding (RFC 8188).
//
// A key set is move-only. A default-constructed or moved-from set holds no
// keys: hasKeys() is false and the accessors return empty arrays.
class TIDEWIRE_EXPORT ContentEncryption
{
public:
    ContentEncryption() noexcept;
    // Stores the three arrays as they are; only hasKeys() judges them.
    ContentEncryption(const QByteArray &publicKey, const QByteArray &privateKey,
                      const QByteArray &authSecret);
    ContentEncryption(ContentEncryption &&other) noexcept;
    ContentEncryption &operator=(ContentEncryption &&other) noexcept;
    ~ContentEncryption();

    ContentEncryption(const ContentEncryption &) = delete;
    ContentEncryption &operator=(const ContentEncryption &) = delete;

    // X9.62 uncompressed P-256 point, 65 octets in a usable set.
    QByteArray publicKey() const;
    // Private scalar, big-endian without leading zero octets: 1 to 32 octets.
    QByteArray privateKey() const;
    // 16 random octets.
    QByteArray authSecret() const;

    // True when the three arrays have the sizes of a usable key set.
    bool hasKeys() const;

    // A fresh key pair and secret; a set without keys if generation fails.
    static ContentEncryption generateKeys();

    // Decrypts one "aes128gcm" message addressed to this key set: a single
    // record (RFC 8291, section 4) with any record size from 18 up that is
    // not smaller than the record. Returns the content, or an empty array
    // on any failure: each failure of the message is logged as a warning
    // (category "org.veltro.tidewire.client"); a key set without keys
    // decrypts nothing, silently.
    QByteArray decrypt(const QByteArray &message) const;

private:
    friend struct ContentEncryptionPrivate;
    std::unique_ptr<ContentEncryptionKeys> d;
};

} // namespace Tidewire

#endif // TIDEWIRE_CONTENTENCRYPTION_H
