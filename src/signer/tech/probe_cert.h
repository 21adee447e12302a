// IssueProbeCert: a short-lived certificate for control's outside prober,
// which joins an org's overlay for a moment to check its placed edge
// instances from outside. The certificate carries the org's one probe
// address and the group "korvel-probe", lives 10 minutes and is signed by
// the org's active CA. At most 8 are issued per org in a rolling hour; the
// count takes no lock, so requests in flight at once may pass it together.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids_json.h"
#include "base/timefmt.h"
#include "signer/service.h"

namespace korvel::signer {

// host_pub: the prober's X25519 key, 32 bytes in strict unpadded base64url.
struct IssueProbeCertReq {
  std::optional<OrgID> org;
  std::string host_pub;
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(IssueProbeCertReq, (), (org, host_pub, request_id))

struct IssueProbeCertResp {
  std::string fp;
  std::string pem;
  Time not_after{};
  std::string addr;
  bool operator==(const IssueProbeCertResp&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssueProbeCertResp, (), (fp, pem, not_after, addr))

inline constexpr int kProbeCertsPerHour = 8;

// "probe cert refused: <words>", matching kErrProbeCertRefused.
Error probeRefuse(std::string_view words);

// Refusals are written as "IssueProbeCert.refused" audit rows; the issued
// certificate is stored live with path "probe" and audited as
// "IssueProbeCert".
Result<IssueProbeCertResp> IssueProbeCert(Service& s, const Context& ctx,
                                          const std::optional<OrgID>& org,
                                          std::string_view host_pub, std::string_view request_id);

}  // namespace korvel::signer
