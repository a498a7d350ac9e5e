// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_OPENSSLPTR_P_H
#define TIDEWIRE_OPENSSLPTR_P_H

// Owning pointers for OpenSSL objects: each object is freed by its own free
// function on every path out of the scope that made it.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>

namespace Tidewire {

template <auto FreeFunction>
struct OpenSslDeleter
{
    template <typename T>
    void operator()(T *object) const noexcept { FreeFunction(object); }
};

template <typename T, auto FreeFunction>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<FreeFunction>>;

using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpCipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpMacCtxPtr = OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using OsslParamPtr = OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using OsslParamBldPtr = OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
// Big numbers here hold private scalars: wipe them when freeing.
using BignumPtr = OpenSslPtr<BIGNUM, BN_clear_free>;

} // namespace Tidewire

#endif // TIDEWIRE_OPENSSLPTR_P_H
