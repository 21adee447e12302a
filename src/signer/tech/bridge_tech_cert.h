// IssueBridgeTechCert: a short overlay certificate for a technician of an
// org imported from the predecessor system that is still bridged. The
// bridge forwards the technician's own identity token; the signer checks
// the token itself against the org's bridge-tech rule, keeps the requested
// IPv4 address inside the org's technician band, signs in the group
// "zindu-techs" under the org's active CA, and allows each technician (org,
// issuer, subject) at most the tech policy's Per24h certificates in any
// rolling 24 hours by the database clock, exactly even under concurrent
// requests.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids_json.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "signer/service.h"

namespace korvel::signer {

struct IssueBridgeTechCertReq {
  std::optional<OrgID> org;
  std::string token;  // the technician's own ID token, as the bridge received it
  Bytes host_pub;     // the technician computer's X25519 key, 32 bytes
  IPAddr v4_addr;     // the IPv4 address the certificate is to carry
  std::string bridge_kid;
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(IssueBridgeTechCertReq, (),
                      (org, token, host_pub, v4_addr, bridge_kid, request_id))

struct IssueBridgeTechCertResp {
  std::string fp;
  std::string pem;
  Time not_after{};
  std::string subject;
  std::string upn;  // may be empty
  bool operator==(const IssueBridgeTechCertResp&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssueBridgeTechCertResp, (), (fp, pem, not_after, subject, upn))

// The technician band: offsets from the first address of the org's IPv4
// range, both ends included.
inline constexpr uint32_t kTechBandFirst = 384;
inline constexpr uint32_t kTechBandLast = 510;

// The distance of an IPv4 address from the base address.
uint32_t addrOffset(IPAddr base, IPAddr addr);

// Refusals read "signer: bridge-tech refused: <words>" and are written as
// "IssueBridgeTechCert.refused" audit rows.
Result<IssueBridgeTechCertResp> IssueBridgeTechCert(Service& s, const Context& ctx,
                                                    const IssueBridgeTechCertReq& req);

}  // namespace korvel::signer
