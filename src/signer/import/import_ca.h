// Taking in a predecessor org's CA key: the key arrives HPKE-sealed to one
// of the signer's import keys, is checked against the CA certificate and is
// kept from then on by the key backend (escrowed first) as the org's CA key.
// A CA key, once claimed by an org, is never taken in for another.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "dadaze/cert/cert.h"
#include "signer/import/records.h"
#include "signer/service.h"

namespace korvel::signer {

// "signer: import refused: <reason>".
Error importRefuse(std::string_view reason);

Result<ImportCAResp> ImportCA(Service& s, const Context& ctx, const ImportCAReq& req);

// The CA's 32-byte Ed25519 seed from the opened key material: a signing
// key PEM, or the raw seed (32 bytes) or seed and public key (64 bytes).
// Refused unless it is the certificate's own key. The caller zero-fills the
// answer.
Result<Bytes> caSeed(std::span<const uint8_t> material, const dadaze::cert::Certificate& ca);

}  // namespace korvel::signer
