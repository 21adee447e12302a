#include "deviceapi/enroll.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/device_state.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "core/core.h"
#include "core/fleet/enroll_device.h"
#include "deviceapi/checkin.h"
#include "deviceapi/frame.h"
#include "deviceapi/ops.h"
#include "deviceapi/server.h"
#include "protocol/answers.h"
#include "protocol/codes.h"
#include "protocol/layout.h"
#include "protocol/records.h"

namespace korvel::deviceapi {

namespace enroll_detail {

using protocol::kCodePolicyDenied;

// A refusal whose reason is a text made elsewhere.
Error denied(std::string_view reason) { return protocol::Errf(kCodePolicyDenied, "{}", reason); }

// The request after the checks that need no database, for the core; the
// enrolling key's id last, from the verified request.
Result<core::EnrollDeviceReq> checkRequest(const protocol::Verified& v) {
  protocol::EnrollReq req;
  if (!json::Unmarshal(AsText(v.Body), &req)) return Fail(denied("body"));
  std::optional<Bytes> host_pub = B64UrlDecode(req.host_pub);
  if (!host_pub || host_pub->size() != 32)
    return Fail(denied("host_pub must be a 32-byte X25519 key"));
  std::optional<IPAddr> claim_v4;
  if (std::ranges::find(kEnrolKinds, req.kind) == std::end(kEnrolKinds))
    return Fail(denied(fmt::format("kind {}", Quote(req.kind))));
  if (Status st = protocol::CheckLayout(req.agent, req.kind); !st)
    return Fail(denied(st.error().text()));
  KORVEL_TRY(checkAccepted(req.accepted, req.ts, req.kind));
  if (!req.claim_v4.empty()) {
    // Only the canonical dotted quad: no leading zeros, no IPv4-mapped form.
    Result<IPAddr> a = IPAddr::Parse(req.claim_v4);
    if (!a || !a->Is4() || a->String() != req.claim_v4)
      return Fail(
          denied(fmt::format("claim_v4 {} isn't a dotted-quad IPv4 address", Quote(req.claim_v4))));
    claim_v4 = *a;
  }
  Result<Digest> hash = protocol::HashCode(req.code);
  if (!hash) return Fail(protocol::Errf("code_invalid", "malformed code"));
  req.agent.hostname = protocol::CleanHostname(req.agent.hostname);
  json::RawJson agent{json::Marshal(req.agent)};
  KeyID kid = KORVEL_TRY(verifiedKid(v));
  return core::EnrollDeviceReq{.req = std::move(req),
                               .host_pub = std::move(*host_pub),
                               .claim_v4 = claim_v4,
                               .hash = Bytes(hash->begin(), hash->end()),
                               .agent = std::move(agent),
                               .kid = std::move(kid),
                               .key = v.Key};
}

}  // namespace enroll_detail

Status checkAccepted(const std::vector<protocol::Acceptance>& accepted, int64_t ts_ms,
                     std::string_view kind) {
  using enroll_detail::denied;
  if (accepted.empty()) return Ok();
  // Only a person's machine has acceptances; a kind no device has, nobody.
  if (Result<DeviceKind> k = ParseEnum<DeviceKind>(kind); !k || !PeopleKind(*k))
    return Fail(denied(fmt::format("accepted: a {} device has no person to accept", kind)));
  if (Status st = protocol::CheckAccepted(accepted, ts_ms); !st)
    return Fail(denied(st.error().text()));
  return Ok();
}

OpAnswer enroll(Server& s, const Context& ctx, const protocol::Verified& v, const net::Request&) {
  using namespace enroll_detail;
  Result<core::EnrollDeviceReq> in = checkRequest(v);
  if (!in) return {.answer = {}, .err = Fail(in.error())};
  in->now = [&] { return now(s); };
  in->verify = counterCheck(s, ctx, v, in->kid);

  Result<core::EnrolledDevice> out = core::EnrollDevice(s.core(), ctx, *in);
  if (!out) return {.answer = {}, .err = Fail(out.error())};
  if (out->suspended) {
    protocol::Resp answer;
    answer.status = "suspended";
    answer.dev = out->dev.id;
    return {.answer = std::move(answer), .err = Ok()};
  }
  // The enrolment's transaction took the org, so it is of its form.
  Result<OrgID> org = ids::Known<OrgID>("org id", in->req.org);
  if (!org) return {.answer = {}, .err = Fail(org.error())};
  // An empty Have below any epoch: the answer carries every document.
  protocol::Have have;
  have.trust = -1;
  return deliveryAnswer(core::Deliver(s.core(), ctx, *org, in->req.caps, out->dev, have),
                        out->dev.id);
}

}  // namespace korvel::deviceapi
