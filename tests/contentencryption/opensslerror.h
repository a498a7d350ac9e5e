// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_OPENSSLERROR_H
#define TIDEWIRE_TESTS_OPENSSLERROR_H

#include <QtCore/QString>

#include <openssl/err.h>

// OpenSSL's text for an error code, as ERR_error_string writes it. Code 0
// is what a failed GCM tag check leaves: it puts nothing in the queue.
inline QString openSslText(unsigned long code)
{
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

inline QString ecErrorText(int reason)
{
    return openSslText(ERR_PACK(ERR_LIB_EC, 0, reason));
}

#endif // TIDEWIRE_TESTS_OPENSSLERROR_H
