// The certificate id of ACME Renewal Information (RFC 9773, section 4.1) and
// the leaf of an issued chain. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/cert.h"

namespace korvel::names {

// The first certificate of the chain; "acme: empty chain" without any.
Result<crypto::CertInfo> leafOf(std::string_view chain_pem);

// base64url(AKI key id) "." base64url(serial's DER content bytes), unpadded;
// "acme: the cert has no AKI" without a key id.
Result<std::string> ARICertID(const crypto::CertInfo& cert);

}  // namespace korvel::names
