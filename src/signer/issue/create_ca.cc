/*
 * Builds a CA in two stages: one org transaction gathers the networks and the handle and makes the
 * refusals, then a key is generated and a self-signed certificate made from them. The caller's
 * IPv4 request and the range the org already keeps are exclusive, and both go through V4Floor.
 */
#include "signer/issue/create_ca.h"

#include <fmt/format.h>

#include <optional>

#include "dadaze/cert/cert.h"
#include "signer/custody/acting_org.h"
#include "signer/issue/ca.h"
#include "signer/issue/v4_floor.h"
#include "signer/retire_freeze.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace cert = dadaze::cert;
namespace db = store::db;

namespace {

// The requested range, when it is a /22 to /24 of the request block.
Result<IPPrefix> requestedV4(std::string_view text) {
  auto p = IPPrefix::Parse(text);
  const IPPrefix block = V4RequestBlock();
  if (p && p->Addr().Is4() && block.Contains(p->Addr()) && p->Bits() >= 22 && p->Bits() <= 24)
    return *p;
  return Fail(fmt::format("signer: a requested IPv4 range is a /22 to /24 of {}, not {}",
                          block.String(), p ? p->String() : std::string(text)));
}

// "<handle> CA <YYYY-MM-DD>" on the signer's clock, read in UTC.
std::string caName(std::string_view handle, Time now) {
  CivilTime c = Civil(now);
  return fmt::format("{} CA {:04d}-{:02d}-{:02d}", handle, c.year, c.month, c.day);
}

}  // namespace

Result<CreateCAResp> CreateCA(const Service& s, const Context& ctx, const CreateCAReq& req) {
  KORVEL_TRY(s.ready());
  const OrgID org_id = KORVEL_TRY(requestOrg(req.org));
  KORVEL_TRY(refuseRetired(s, ctx, org_id));
  const std::string request_id = requestID(req.request_id);

  std::vector<IPPrefix> networks;
  std::string handle;
  KORVEL_TRY(s.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    auto org = db::SignerGetOrg(ctx, tx, org_id);
    if (!org) return Fail(Error::Prefix("org", org.error()));
    const IPPrefix v6 = org->v6_prefix;
    if (!v6.valid() || !v6.Addr().Is6() || v6.Bits() != 48)
      return Fail("signer: the org has no /48 allocation");
    if (KORVEL_TRY(db::SignerCountStagedCAs(ctx, tx, org_id)) > 0)
      return Fail("signer: the org already has a staged CA");
    networks.push_back(v6);
    std::optional<IPPrefix> v4 = org->v4_prefix;
    if (!req.v4_prefix.empty()) {
      if (v4) return Fail("signer: the org already keeps an IPv4 range");
      v4 = KORVEL_TRY(requestedV4(req.v4_prefix));
    }
    // The IPv6 /48 is already in the list, so the IPv4 range, if there is one, comes second.
    if (v4) {
      KORVEL_TRY(V4Floor(*v4));
      networks.push_back(*v4);
    }
    handle = org->handle;
    return Ok();
  }));

  auto [ref, pub] = KORVEL_TRY(s.Backend->Generate(WithOrg(ctx, org_id), kClassCA, org_id));

  // Truncated once, so the name's date and both validity bounds come from the same whole second.
  const Time now = std::chrono::floor<std::chrono::seconds>(s.now());
  // The start lies 60 seconds back, so a host whose clock lags by less than that already accepts
  // the CA. The lifetime still counts from now, which makes the whole span 1825 days and 60
  // seconds.
  cert::Details d{.version = cert::kVersion2,
                  .name = caName(handle, now),
                  .networks = networks,
                  .is_ca = true,
                  .not_before = now - std::chrono::seconds(60),
                  .not_after = now + kCALifetime,
                  .public_key = pub,
                  .curve = cert::Curve::kCurve25519};
  // No signing certificate is passed, which makes this one self-signed: the key behind ref signs
  // its own public key. The callback reads the deletion freeze again at this point.
  cert::Certificate ca = KORVEL_TRY(cert::Sign(d, nullptr, lambda(s, ctx, org_id, ref)));

  const std::string fp = ca.Fingerprint();
  KORVEL_TRY(s.audit(ctx, org_id, "CreateCA", ref, "ca", fp, request_id,
                     json::RawJson{fmt::format("{{\"networks\":{}}}", json::Marshal(networks))}));
  return CreateCAResp{.ca_sha = fp,
                      .pem = ca.MarshalPEM(),
                      .key_ref = ref,
                      .networks = ca.Networks(),
                      .not_before = ca.NotBefore(),
                      .not_after = ca.NotAfter()};
}

}  // namespace korvel::signer
