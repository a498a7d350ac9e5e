// SPDX-License-Identifier: LGPL-2.1-or-later
// The three-array constructor with arbitrary keys, then decrypt. The first
// three input octets give the sizes of the public key (0 to 66 octets), the
// private key (0 to 33) and the auth secret (0 to 17); the arrays follow,
// and the rest is the message body.

#include "fuzzfailure.h"

#include <Tidewire/ContentEncryption>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace {
void silence(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(silence);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const qsizetype sizes[3] = {data[0] % 67, data[1] % 34, data[2] % 18};
    const char *next = reinterpret_cast<const char *>(data) + 3;
    const char *const end = reinterpret_cast<const char *>(data) + size;
    QByteArray arrays[3];
    for (int i = 0; i < 3; ++i) {
        if (end - next < sizes[i])
            return 0;
        // Copies, so that the sanitizer sees the bounds of each array.
        arrays[i] = QByteArray(next, sizes[i]);
        next += sizes[i];
    }
    const QByteArray body = QByteArray::fromRawData(next, end - next);

    Tidewire::ContentEncryption keys(arrays[0], arrays[1], arrays[2]);
    const bool usable = keys.hasKeys();
    Tidewire::ContentEncryption moved(std::move(keys));
    const QByteArray content = moved.decrypt(body);
    if (moved.hasKeys() != usable || keys.hasKeys() || (!usable && !content.isEmpty()))
        fuzzFailure("a moved key set kept or lost its keys, or unusable keys decrypted");
    return 0;
}
