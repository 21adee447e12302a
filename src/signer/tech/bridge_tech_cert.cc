/*
 * Issues a technician's certificate in two transactions, with the token check and the signature
 * between them. The first reads the org, its bridge rule, policy, active CA and blocklist result
 * into a BridgeState, and the checks that follow work from that copy. The second counts the
 * technician's recent mints under a lock and inserts the certificate and mint rows together.
 * Policy refusals pass through one lambda that audits them, while failures of the database, the CA
 * or the signature go back as they are. A success is audited last, before the response is
 * returned.
 */
#include "signer/tech/bridge_tech_cert.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "auth/bridge.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "dadaze/cert/cert.h"
#include "signer/custody/errors.h"
#include "signer/issue/ca.h"
#include "signer/issue/v0_blocklist.h"
#include "signer/tech/tech_cert_common.h"
#include "signer/tech/tech_policy.h"
#include "signer/tech/verifiers.h"
#include "store/db/signer.h"
#include "store/db/tech_certs.h"
#include "store/db/xact_lock.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::auth::BridgeTechRule);

namespace korvel::signer {

namespace db = store::db;
namespace cert = dadaze::cert;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kOp = "IssueBridgeTechCert";
constexpr std::string_view kGroup = "zindu-techs";

// The detail of the audit row written for a certificate that was issued.
struct BridgeAudit {
  std::string fp;
  std::string upn;
  std::string bridge;
  std::string v4;
  Time not_after{};
};
BOOST_DESCRIBE_STRUCT(BridgeAudit, (), (fp, upn, bridge, v4, not_after))

Error refuse(std::string_view words) { return Error::Wrap(kErrBridgeTechRefused, words); }

// Puts the first byte highest, so numeric order is address order. Each byte is widened before its
// shift, because a first byte of 128 or more would not fit a signed int when shifted by 24.
uint32_t v4Number(IPAddr a) {
  auto b = a.As4();
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// What the reading transaction found.
struct BridgeState {
  db::Org org;
  std::string slug;
  auth::BridgeTechRule rule;
  TechPolicy policy;
  db::Ca ca;
  // True when either the host-key blocklist or the v0 check refuses the key.
  bool blocked = false;
};

}  // namespace

// Unsigned, so an address below the base wraps to a huge number; the caller tests first that the
// range contains the address.
uint32_t addrOffset(IPAddr base, IPAddr addr) { return v4Number(addr) - v4Number(base); }

Result<IssueBridgeTechCertResp> IssueBridgeTechCert(Service& s, const Context& ctx,
                                                    const IssueBridgeTechCertReq& req) {
  KORVEL_TRY(s.ready());
  techVerifiers(s);
  // Fixed once for the whole call: with no id given, each requestID call makes a new one, and the
  // mint row and the audit rows would no longer match.
  const std::string rid = requestID(req.request_id);
  auto refused = [&](Error err) -> Result<IssueBridgeTechCertResp> {
    auditRefused(s, ctx, req.org, kOp, req.bridge_kid, rid, err);
    return Fail(std::move(err));
  };

  // Tested before the org, so a request that lacks both is answered with the host-key refusal.
  if (req.host_pub.size() != 32) return refused(refuse("the host key is a 32-byte X25519 key"));
  const OrgID org_id = KORVEL_TRY(requestOrg(req.org));
  const std::string& org = org_id.Text();

  BridgeState st;
  Status read = s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    st.org = KORVEL_TRY(db::SignerGetOrg(ctx, tx, org_id));
    Result<db::SignerV0OrgRow> v0 = db::SignerV0Org(ctx, tx, org_id);
    if (!v0) return Fail(refuse("the org isn't a v0 import"));
    if (v0->state != V0State::kBridged)
      return Fail(refuse(fmt::format("the org isn't bridged ({})", v0->state)));
    // A missing column and a stored JSON null both become "null" here, and the next test refuses
    // them with the same words as a rule that doesn't parse.
    std::string_view rule_text =
        v0->bridge_tech_issuer ? std::string_view(v0->bridge_tech_issuer->text) : "null";
    if (rule_text == "null" || !json::Unmarshal(rule_text, &st.rule))
      return Fail(refuse("the org has no bridge_tech_issuer rule"));
    st.slug = v0->slug;
    st.policy = techPolicy(ctx, tx, org_id);
    Result<db::Ca> ca = db::SignerGetActiveCA(ctx, tx, org);
    if (!ca) return Fail(Error::Prefix("no active CA", ca.error()));
    st.ca = std::move(*ca);
    st.blocked = KORVEL_TRY(
        db::SignerHostKeyBlocklisted(ctx, tx, {.org_id = tx.Org(), .host_pub = req.host_pub}));
    // The second check runs only if the first found nothing. The result is kept, not refused here,
    // so an org that isn't active is reported ahead of a blocked key.
    if (!st.blocked) st.blocked = KORVEL_TRY(v0RawHostRefused(ctx, tx, org_id, req.host_pub));
    return Ok();
  });
  // Only errors that wrap the bridge-tech refusal are audited as refusals; others, such as a
  // failed org lookup, are returned unchanged.
  if (!read && Is(read.error(), kErrBridgeTechRefused)) return refused(read.error());
  if (!read) return Fail(read.error());

  if (st.org.status != OrgStatus::kActive)
    return refused(refuse(fmt::format("the org is {}", st.org.status)));
  if (st.blocked) return refused(refuse("the host key is blocklisted"));

  // The issuer, subject and UPN used from here on come from these verified claims, never from
  // other members of the request.
  Result<auth::BridgeClaims> claims =
      auth::VerifyBridgeToken(ctx, *bridgeJWKS(s), req.token, s.now(), st.rule);
  if (!claims) return refused(refuse("token: " + claims.error().text()));

  const IPAddr addr = req.v4_addr;
  const std::optional<IPPrefix>& range = st.org.v4_prefix;
  if (!range || !addr.Is4() || !range->Addr().Is4() || !range->Contains(addr))
    return refused(refuse(fmt::format("{} isn't in the org's v4 range", addr.String())));
  const uint32_t offset = addrOffset(range->Masked().Addr(), addr);
  if (offset < kTechBandFirst || offset > kTechBandLast)
    return refused(refuse(fmt::format("{} isn't in the tech band (offsets {}-{})", addr.String(),
                                      kTechBandFirst, kTechBandLast)));

  OrgCA ca = KORVEL_TRY(caFor(s, ctx, org_id, st.ca));
  const Time now = wholeSeconds(s.now());
  cert::Details d{
      .name = st.slug + "-tech-" + (claims->upn.empty() ? claims->sub : claims->upn),
      .networks = {IPPrefix(addr, range->Bits())},
      .groups = {std::string(kGroup)},
      .not_before = now - std::chrono::seconds(60),
      .not_after = withinCA(
          now + std::chrono::duration_cast<std::chrono::microseconds>(st.policy.Max), ca.cert),
      .public_key = req.host_pub};
  Result<cert::Certificate> signed_cert =
      cert::Sign(d, &ca.cert, lambda(s, ctx, org_id, ca.key_ref));
  if (!signed_cert) return Fail(Error::Prefix("sign", signed_cert.error()));

  // The expiry is read back from the signed certificate, so the response and the rows state what
  // was signed.
  IssueBridgeTechCertResp resp{.fp = signed_cert->Fingerprint(),
                               .pem = signed_cert->MarshalPEM(),
                               .not_after = signed_cert->NotAfter(),
                               .subject = claims->sub,
                               .upn = claims->upn};
  // Set inside the transaction, so that reaching the limit ends it normally and is told apart from
  // a database failure.
  bool limited = false;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    (void)KORVEL_TRY(
        db::XactLock(ctx, tx, fmt::format("bridge-tech:{}|{}|{}", org, claims->iss, claims->sub)));
    // Counted only after the lock is held: with Per24h = 3, two concurrent requests could
    // otherwise both read n = 2 and both insert. One at a time, the first inserts the third mint
    // and the second reads 3 and is refused.
    int64_t n = KORVEL_TRY(db::SignerBridgeMintsLast24h(
        ctx, tx, {.org_id = org_id, .issuer = claims->iss, .subject = claims->sub}));
    if (n >= st.policy.Per24h) {
      limited = true;
      return Ok();
    }
    KORVEL_TRY(db::SignerInsertCert(ctx, tx,
                                    {.fp = resp.fp,
                                     .org_id = tx.Org(),
                                     .ca_id = st.ca.id,
                                     .subject_kind = "tech",
                                     .host_pub = req.host_pub,
                                     .networks = d.networks,
                                     .groups = d.groups,
                                     .not_before = signed_cert->NotBefore(),
                                     .not_after = resp.not_after,
                                     .issuance_path = "bridge-tech",
                                     .state = "live",
                                     .pem = resp.pem}));
    // Shares the transaction with the certificate row, so a stored certificate always has the mint
    // row that later counts rely on.
    return db::SignerInsertBridgeMint(ctx, tx,
                                      {.org_id = org_id,
                                       .issuer = claims->iss,
                                       .subject = claims->sub,
                                       .upn = claims->upn,
                                       .cert_fp = resp.fp,
                                       .host_pub = req.host_pub,
                                       .not_after = resp.not_after,
                                       .request_id = rid});
  }));
  if (limited)
    return refused(refuse(fmt::format("the per-user limit ({} in 24 h) is reached for {}",
                                      st.policy.Per24h, claims->sub)));

  // Runs in a transaction of its own after the rows are stored; if it fails, the caller gets the
  // error and not the certificate.
  KORVEL_TRY(s.audit(ctx, org_id, kOp, ca.key_ref, "cert", claims->sub, rid,
                     {json::Marshal(BridgeAudit{.fp = resp.fp,
                                                .upn = resp.upn,
                                                .bridge = req.bridge_kid,
                                                .v4 = addr.String(),
                                                .not_after = resp.not_after})}));
  return resp;
}

}  // namespace korvel::signer
