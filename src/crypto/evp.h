// Owning handles for the OpenSSL objects this library and the X.509 code
// of other modules hold, and the bridges between the library's key values
// and OpenSSL's keys. Only .cc files include this header: it is where
// OpenSSL types may meet the rest of the system. Every function is safe
// from any thread.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/key.h"

namespace korvel::crypto {

// Calls Free on the pointer a unique_ptr gives up.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;
// For numbers that are private keys: cleared before they are freed.
using SecretBignumPtr = std::unique_ptr<BIGNUM, Freer<BN_clear_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Freer<X509_REQ_free>>;

// The key inside a value, borrowed: valid while the value lives; null for
// an empty value. OpenSSL must only read it.
EVP_PKEY* Evp(const PublicKey& key);
EVP_PKEY* Evp(const PrivateKey& key);

// A value holding pkey (it takes its own reference); nullopt for a null
// key and for kinds the library does not know (an EC key on another curve).
std::optional<PublicKey> PublicFromEvp(EVP_PKEY* pkey);
std::optional<PrivateKey> PrivateFromEvp(EVP_PKEY* pkey);

// The reason text of OpenSSL's first queued error on this thread (the root
// cause), or `fallback` when none is queued; clears the queue.
std::string OpenSSLReason(std::string_view fallback);

}  // namespace korvel::crypto
