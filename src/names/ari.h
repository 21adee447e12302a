// The certificate id of ACME Renewal Information (RFC 9773, section 4.1) and
// the leaf of an issued chain. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "crypto/cert.h"

namespace korvel::net {
class HttpClient;
}

namespace korvel::names {

// The first certificate of the chain; "acme: empty chain" without any.
Result<crypto::CertInfo> leafOf(std::string_view chain_pem);

// base64url(AKI key id) "." base64url(serial's DER content bytes), unpadded;
// "acme: the cert has no AKI" without a key id.
Result<std::string> ARICertID(const crypto::CertInfo& cert);

// A suggested renewal window.
struct Window {
  Time Start{};
  Time End{};
};

// The authority's window for the certificate: the directory's renewalInfo,
// then renewalInfo + "/" + the certificate id; each GET within 30 s. A
// status other than 200 is "acme: GET %s: HTTP %d"; a directory without
// renewalInfo "acme: the server offers no renewalInfo (ARI)". http none: a
// client of its own.
Result<Window> RenewalWindow(const Context& ctx, const net::HttpClient* http,
                             std::string_view directory, const crypto::CertInfo& cert);

// Whether a stored certificate is due for renewal at now: a leaf that
// doesn't parse is; otherwise a window that has started makes it due, and
// without a usable window (none, or one that starts after the leaf's end or
// ends before it starts, which would let it lapse) 30 days before its end.
bool renewalDue(Time now, const Result<crypto::CertInfo>& leaf, const Result<Window>& window);

}  // namespace korvel::names
