/*
 * Turns a device's signed request into a certificate for the tech who made it, or into a recorded
 * refusal. IssueTechCert runs the steps in order: prove the request and the person, read the org's
 * state in one transaction, judge limits and addresses from those reads, sign, store the row,
 * write the audit record. Those reads can be stale by the time the certificate is signed, so
 * storeCert repeats the live and daily-count checks under a lock on the person. One clock reading,
 * taken in verifyRequest, serves the whole path. Refusals pass through `refused`, while a plain
 * KORVEL_TRY hands an error on unchanged.
 */
#include "signer/mint/issue_tech_cert.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "auth/approval.h"
#include "base/gotext.h"
#include "base/identity_key_state.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "base/proof_kind.h"
#include "dadaze/cert/cert.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "protocol/strict_json.h"
#include "signer/custody/errors.h"
#include "signer/issue/ca.h"
#include "signer/mint/approvals.h"
#include "signer/mint/person_checks.h"
#include "signer/mint/refuse.h"
#include "signer/mint/refused_row.h"
#include "signer/tech/tech_cert_common.h"
#include "signer/tech/tech_policy.h"
#include "signer/tech/verifiers.h"
#include "store/db/access.h"
#include "store/db/instance.h"
#include "store/db/signer.h"
#include "store/db/xact_lock.h"

namespace korvel::signer {

namespace cert = dadaze::cert;
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using std::chrono::seconds;

// Applies on both sides of the clock, so a request from a device that runs up to two minutes fast
// or slow is accepted.
constexpr seconds kWindow(120);
// Moves not_before back, so a host whose clock is a little behind doesn't find the new certificate
// not yet valid.
constexpr seconds kBackdate(60);
// The daily limit looks back this far from the mint's own time; it isn't a calendar day.
constexpr std::chrono::hours kDay(24);

// The audit record's detail. The field names become its JSON keys, which queries read by name,
// such as detail->>'home_source', so renaming a field changes the stored record.
struct MintDetail {
  std::string fp;
  std::string user;
  std::string kid;
  std::string nonce;
  std::string approval;
  // Copied from the request body, not worked out from the certificate's own times.
  int64_t lifetime_s = 0;
  std::string auth;
  std::string home_org;
  std::string home_source;
  std::string home_issuer;
};
// json::Marshal writes the fields listed here, so a field added to the struct has to be added to
// this list too.
BOOST_DESCRIBE_STRUCT(MintDetail, (),
                      (fp, user, kid, nonce, approval, lifetime_s, auth, home_org, home_source,
                       home_issuer))

// What the org transaction read.
struct OrgReads {
  db::Org org;
  db::Ca ca;
  TechPolicy policy;
  // Counts the person's earlier certificates and not the one now being asked for.
  int64_t day_count = 0;
  bool live = false;
  IPPrefix tech_prefix;
  bool host_blocked = false;
  // Empty when the request names no approval. When set, it is checked and spent even if the mint
  // is within the self-serve limits.
  std::optional<db::Approval> approval;
  bool approval_used = false;
};

// The requested lifetime as a duration; a value past what a duration holds
// is clamped (it is refused as outside the maximum all the same).
Duration lifetimeOf(int64_t s) {
  // The bound is the largest whole number of seconds whose nanosecond count fits in 64 bits:
  // 9223372036, about 292 years. A request for 10000000000 s becomes that bound instead of
  // overflowing, and a negative one stays negative, so checkLimits refuses it too.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return seconds(std::clamp(s, -kMax, kMax));
}

// Whether ts (Unix milliseconds) lies within 120 s of now, ends included.
bool inWindow(int64_t ts_ms, Time now) {
  // Keeps the conversion from milliseconds to microseconds, a multiplication by 1000, within 64
  // bits. Without it an extreme ts could wrap round to a time near now.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000;
  if (ts_ms > kMaxMs || ts_ms < -kMaxMs) return false;
  // The difference is negative for a ts ahead of the clock, hence the two comparisons below. A ts
  // exactly 120 s old passes, and one a millisecond older doesn't.
  Duration d = now - FromUnixMilli(ts_ms);
  return d <= kWindow && d >= -kWindow;
}

// Strict unpadded base64url, with no line breaks either.
std::optional<Bytes> strictB64Url(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return B64UrlDecode(s);
}

// Used by checkLimits and again by storeCert, so a mint that loses a race reads the same refusal
// as one stopped early. The count leaves out the mint being refused.
std::string overLimits(int64_t count, Duration lifetime) {
  return fmt::format(
      "over the self-serve limits ({} mints in 24 h, lifetime {}): needs an approval", count,
      FormatDuration(lifetime));
}

constexpr std::string_view kLive =
    "a live tech cert exists: control must supersede it (blocklist) first";

// Callers compare the result with Per24h before this mint has a row. With a limit of 3, a count of
// 2 lets the third mint through and a count of 3 stops the fourth.
Result<int64_t> dayCount(const Context& ctx, store::Tx& tx, const OrgID& org,
                         const std::string& user, Time now) {
  auto rows = KORVEL_TRY(db::SignerTechIssuedSince(
      ctx, tx, {.org_id = org, .tech_user = user, .not_before = now - kDay}));
  return static_cast<int64_t>(rows.size());
}

// Looks by person and not by device, so a live certificate on one device also blocks a mint from
// the same person's other device.
Result<bool> hasLive(const Context& ctx, store::Tx& tx, const OrgID& org, const std::string& user,
                     Time now) {
  auto rows =
      KORVEL_TRY(db::SignerTechLive(ctx, tx, {.org_id = org, .tech_user = user, .not_after = now}));
  return !rows.empty();
}

// The mint's org reads, in their order.
Status readOrg(const Context& ctx, store::Tx& tx, const OrgID& org_id, const std::string& user,
               const Bytes& host, const std::string& approval_id, Time now, OrgReads& r) {
  const std::string& org = org_id.Text();
  // The first read that fails ends the transaction and decides the error, so changing the order
  // changes which problem is reported.
  r.org = KORVEL_TRY(db::SignerGetOrg(ctx, tx, org_id));
  Result<db::Ca> ca = db::SignerGetActiveCA(ctx, tx, org);
  if (!ca) return Fail(Error::Prefix("no active CA", ca.error()));
  r.ca = std::move(*ca);
  r.policy = techPolicy(ctx, tx, org_id);
  r.day_count = KORVEL_TRY(dayCount(ctx, tx, org_id, user, now));
  r.live = KORVEL_TRY(hasLive(ctx, tx, org_id, user, now));
  Result<IPPrefix> prefix = db::SignerTechPrefix(ctx, tx, org_id);
  if (!prefix) return Fail(Error::Prefix("the org has no tech prefix", prefix.error()));
  r.tech_prefix = *prefix;
  r.host_blocked =
      KORVEL_TRY(db::SignerHostKeyBlocklisted(ctx, tx, {.org_id = tx.Org(), .host_pub = host}));
  // With no approval named, r.approval stays empty and approval_used keeps its false.
  if (approval_id.empty()) return Ok();
  Result<db::Approval> a = db::SignerGetApproval(ctx, tx, {.org_id = org_id, .id = approval_id});
  if (!a) return Fail(techRefuse("no approval {}", approval_id));
  r.approval = std::move(*a);
  r.approval_used =
      KORVEL_TRY(db::SignerTechApprovalUsed(ctx, tx, {.org_id = org, .column2 = approval_id}));
  return Ok();
}

// A verified mint request: its key, its body and the person its passkey
// step-up names.
struct Verified {
  std::string kid;
  protocol::PublicKey key;
  protocol::TechMintReq body;
  // Comes from the passkey step-up and not from the device key. The two are proved separately, and
  // personChecks is then given both.
  std::string user;
  Time now;  // the clock read once for the whole mint
};

// Steps 2 to 12: the envelope under its active device key, the body for
// this org and controller inside the window, an unused nonce and a passkey
// step-up.
Result<Verified> verifyRequest(Service& s, const Context& ctx, const IssueTechCertReq& req,
                               const MintRefusals& refused) {
  // Sends a refusal through `refused` before returning it. The KORVEL_TRY further down doesn't, so
  // a store failure in the nonce lookup comes back as it is.
  auto no = [&](Error err) { return Fail(refused(std::move(err))); };
  Result<protocol::Envelope> env = protocol::ParseEnvelope(req.request, protocol::kRequestLimit);
  // A key introducing itself is not a registered device's request.
  if (!env || env->p != "dev-req" || !env->pub.empty())
    return no(techRefuse("not a device request envelope"));
  // Until Verify succeeds below, this kid is only what the envelope claims; it serves to look up
  // the key.
  Verified v{.kid = env->kid};

  // A request with no org: the store's refusal, audited as its first
  // transaction's was.
  Result<OrgID> named = requestOrg(req.org);
  if (!named) return no(named.error());
  const std::string& org = named->Text();

  // The key has to be read before the signature can be checked, since the envelope doesn't bring
  // one. Any failure here, the store's included, goes through `no`.
  Status known = s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::GetIdentityKeyRow> k = db::GetIdentityKey(ctx, tx, NamedKey(v.kid));
    if (!k) return Fail(techRefuse("unknown device key"));
    if (k->status != IdentityKeyStatus::kActive)
      return Fail(techRefuse("the device key is {}", k->status));
    v.key = {.Alg = k->alg, .Raw = k->pub};
    return Ok();
  });
  if (!known) return no(known.error());

  // The body decoded below is the one Verify returns, so no field of the request is acted on
  // before its signature has passed.
  Result<Bytes> signed_body = env->Verify(v.key);
  if (!signed_body) return no(techRefuse("the request's signature doesn't verify"));
  protocol::TechMintReq& body = v.body;
  if (Status st = protocol::DecodeStrict(*signed_body, protocol::kRequestLimit, &body); !st)
    return no(techRefuse("body: {}", st.error().text()));

  // Read once and kept in v.now. The window, the daily count, the live check and the certificate's
  // dates all rest on this instant.
  const Time now = v.now = s.now();
  // The signed org must match the org the call names, and the audience must be this controller. A
  // request signed for another org or controller is refused even though its signature is good.
  if (body.op != "tech-mint" || body.org != org || body.aud != s.Cfg.ControllerID)
    return no(techRefuse("the request is {} for {} at {}", body.op, body.org, body.aud));
  if (!inWindow(body.ts, now)) return no(techRefuse("the request is outside the time window"));

  bool nonce_used = false;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // column2 is the query's name for the nonce.
    nonce_used =
        KORVEL_TRY(db::SignerTechNonceUsed(ctx, tx, {.org_id = org, .column2 = body.nonce}));
    return Ok();
  }));
  if (nonce_used) return no(techRefuse("this request was already minted"));

  if (ParseEnum<ProofKind>(body.auth.kind) != ProofKind::kPasskey)
    return no(techRefuse("tech connect needs a passkey step-up on every mint (decision 185)"));
  // The challenge is derived from the signed body's nonce, which ties the passkey assertion to
  // this request; one made for another nonce doesn't match.
  Result<Bytes> challenge = auth::RequestChallenge(body.nonce);
  if (!challenge) return no(techRefuse("{}", challenge.error().text()));
  Result<std::string> who =
      s.Passkeys->VerifyAssertion(ctx, org, AsBytes(body.auth.assertion.text), *challenge);
  if (!who) return no(techRefuse("{}", who.error().text()));
  v.user = std::move(*who);
  return v;
}

// Steps 16 to 20: an active org, a host key not blocklisted, a lifetime in
// the org's bounds, no live certificate, and past the limits an approval
// that covers the mint; the approval spent, if any.
Result<std::string> checkLimits(Service& s, const Context& ctx, const IssueTechCertReq& req,
                                const Verified& v, const OrgReads& r, Duration lifetime, Time now,
                                const MintRefusals& refused) {
  // Everything below judges the state that readOrg collected, apart from verifyTechApproval, which
  // does its own reading.
  auto no = [&](Error err) { return Fail(refused(std::move(err))); };
  if (r.org.status != OrgStatus::kActive) return no(techRefuse("the org is {}", r.org.status));
  if (r.host_blocked) return no(techRefuse("the host key is blocklisted"));
  // The upper end is included: with a maximum of 8 h, 8 h passes and 8 h 1 s is refused, as is
  // zero. Values clamped by lifetimeOf end here.
  if (lifetime <= Duration::zero() || lifetime > r.policy.Max)
    return no(techRefuse(
        "lifetime {} is outside (0, {}], the org's maximum (never over {}, decision 185)",
        FormatDuration(lifetime), FormatDuration(r.policy.Max), FormatDuration(kTechMaxLifetime)));
  // Stands before the approval, so even a valid approval doesn't allow a second live certificate.
  if (r.live) return no(techRefuse("{}", kLive));

  // An approval named within the limits is checked and spent all the same.
  if (lifetime <= r.policy.SelfServe && r.day_count < r.policy.Per24h && !r.approval)
    return std::string();
  // Reached without an approval when the lifetime or the count is past its self-serve limit;
  // either one is enough.
  if (!r.approval) return no(techRefuse("{}", overLimits(r.day_count, lifetime)));
  Status ok = verifyTechApproval(s, ctx, *r.approval, v.kid, v.user, lifetime, req, now);
  if (!ok) return no(ok.error());
  // Comes after the approval's own checks, so one that is both invalid and used is refused for
  // being invalid.
  if (r.approval_used) return no(techRefuse("approval {} was already used", r.approval->id));
  // A non-empty id tells storeCert that the mint rests on an approval, and its second look at the
  // daily count is then skipped.
  return r.approval->id;
}

// Steps 21 and 22: the certificate's networks, the tech address in the org's tech
// prefix and the v4 address, if any, in its range.
Result<std::vector<IPPrefix>> certNetworks(const IssueTechCertReq& req, const OrgReads& r,
                                           const MintRefusals& refused) {
  auto no = [&](Error err) { return Fail(refused(std::move(err))); };
  Result<IPAddr> v6 = IPAddr::Parse(req.v6_addr);
  // The refusal shows the parsed address when there is one, and otherwise the text as it was sent.
  if (!v6 || !r.tech_prefix.Contains(*v6))
    return no(techRefuse("{} is outside the org's tech prefix {}", v6 ? v6->String() : req.v6_addr,
                         r.tech_prefix.String()));
  // The address must lie in the tech prefix, but it carries the length of the org's whole v6
  // prefix. In an org with a /48, the certificate therefore names the address with /48 and not
  // with the tech prefix's own length.
  std::vector<IPPrefix> networks = {IPPrefix(*v6, r.org.v6_prefix.Bits())};
  // The v4 address is optional, but naming one in an org without a v4 range is refused and not
  // ignored.
  if (!req.v4_addr.empty()) {
    Result<IPAddr> v4 = IPAddr::Parse(req.v4_addr);
    const std::optional<IPPrefix>& range = r.org.v4_prefix;
    if (!v4 || !range || !range->Contains(*v4))
      return no(techRefuse("{} is outside the org's v4 range", v4 ? v4->String() : req.v4_addr));
    networks.push_back(IPPrefix(*v4, range->Bits()));
  }
  return networks;
}

// Step 25: the certificate's row, under the person's lock; two mints of
// one person meet here and the second sees the first's row. A refusal is
// answered through refused, a store failure as it is.
Status storeCert(Service& s, const Context& ctx, const IssueTechCertReq& req, const Verified& v,
                 const OrgReads& r, const cert::Details& d, const IssueTechCertResp& resp,
                 Duration lifetime, Time now, const MintRefusals& refused) {
  const OrgID org_id = KORVEL_TRY(requestOrg(req.org));
  const std::string& org = org_id.Text();
  // Set only when the transaction ends in a refusal. After InOrg this is what separates a refusal
  // from a store failure, since both arrive as a failed Status.
  std::optional<Error> refusal;
  Status stored = s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    (void)KORVEL_TRY(db::XactLock(ctx, tx, fmt::format("tech-mint:{}|{}", org, v.user)));
    // Must come after the lock. Say two mints of one person both read "no live certificate" in
    // readOrg: the first stores its row, the second waits for the lock, then finds that row here
    // and is refused.
    if (KORVEL_TRY(hasLive(ctx, tx, org_id, v.user, now))) {
      refusal = techRefuse("{}", kLive);
      return Fail(*refusal);
    }
    // An approval is what permits going over the daily count, so the count matters here only for a
    // self-serve mint. Both the count and the policy are read again, not taken from `r`.
    if (resp.approval.empty()) {
      int64_t count = KORVEL_TRY(dayCount(ctx, tx, org_id, v.user, now));
      if (count >= techPolicy(ctx, tx, org_id).Per24h) {
        refusal = techRefuse("{}", overLimits(count, lifetime));
        return Fail(*refusal);
      }
    }
    return db::SignerInsertTechCert(ctx, tx,
                                    {.fp = resp.fp,
                                     .org_id = org_id,
                                     .ca_id = r.ca.id,
                                     .host_pub = d.public_key,
                                     .networks = d.networks,
                                     .groups = {"tech"},
                                     .not_before = d.not_before,
                                     .not_after = resp.not_after,
                                     .pem = resp.pem,
                                     .tech_user = v.user,
                                     .tech_kid = v.kid});
  });
  // Both parts are needed: a store failure leaves `refusal` empty and is returned below unchanged.
  if (!stored && refusal) return Fail(refused(stored.error()));
  return stored;
}

}  // namespace

// The response leaves this function only after the row and the audit record are written. A failure
// at any earlier step returns the error, and a certificate that was already signed is dropped.
Result<IssueTechCertResp> IssueTechCert(Service& s, const Context& ctx,
                                        const IssueTechCertReq& req) {
  KORVEL_TRY(s.ready());
  techVerifiers(s);
  // The same id goes into the refusals and the final audit record, so either can be matched to the
  // call.
  const std::string rid = requestID(req.request_id);
  const MintRefusals refused(s, ctx, req.org, req.mint, rid);
  auto no = [&](Error err) { return Fail(refused(std::move(err))); };

  // Errors from the helpers given `refused` have already been through it where needed, so they are
  // passed on here without a second wrapping.
  const Verified v = KORVEL_TRY(verifyRequest(s, ctx, req, refused));
  // verifyRequest refused a request with no org.
  const OrgID org_id = KORVEL_TRY(requestOrg(req.org));
  const std::string& org = org_id.Text();
  const protocol::TechMintReq& body = v.body;
  const Time now = v.now;
  const PersonChecks person =
      KORVEL_TRY(personChecks(s, ctx, req, v.key, body, v.user, now, refused));

  // Checked before the org reads because the decoded key is used there for the blocklist lookup.
  std::optional<Bytes> host = strictB64Url(body.host_pub);
  if (!host || host->size() != 32) return no(techRefuse("host_pub must be a 32-byte X25519 key"));
  OrgReads r;
  // All the org's state comes from a single transaction; its failures go through `no`, whether
  // they are refusals or the store's.
  Status read = s.DB->InOrg(ctx, org, [&](store::Tx& tx) {
    return readOrg(ctx, tx, org_id, v.user, *host, body.approval, now, r);
  });
  if (!read) return no(read.error());
  const Duration lifetime = lifetimeOf(body.lifetime_s);
  const std::string approval_id =
      KORVEL_TRY(checkLimits(s, ctx, req, v, r, lifetime, now, refused));
  std::vector<IPPrefix> networks = KORVEL_TRY(certNetworks(req, r, refused));

  // Steps 23 and 24: the certificate, signed under the org's CA.
  OrgCA ca = KORVEL_TRY(caFor(s, ctx, org_id, r.ca));
  // A 4 h mint at 10:00:00 gets not_before 09:59:00 and not_after 14:00:00, unless withinCA bounds
  // the end by the CA's certificate. The backdating thus comes on top of the lifetime asked for.
  // The mint's id in the name links the certificate to its audit record.
  cert::Details d{
      .version = cert::kVersion2,
      .name = fmt::format("tech {} {}", v.user, req.mint),
      .networks = std::move(networks),
      .groups = {"tech"},
      .is_ca = false,
      .not_before = wholeSeconds(now - kBackdate),
      .not_after = withinCA(
          wholeSeconds(now + std::chrono::duration_cast<std::chrono::microseconds>(lifetime)),
          ca.cert),
      .public_key = *host,
      .curve = cert::Curve::kCurve25519};
  Result<cert::Certificate> signed_cert =
      cert::Sign(d, &ca.cert, lambda(s, ctx, org_id, ca.key_ref));
  // A signing failure is returned with a prefix and isn't treated as a refusal of the mint.
  if (!signed_cert) return Fail(Error::Prefix("sign", signed_cert.error()));
  // The expiry is read back from the signed certificate, so the stored row and the caller get the
  // value that was really signed.
  IssueTechCertResp resp{.fp = signed_cert->Fingerprint(),
                         .pem = signed_cert->MarshalPEM(),
                         .not_after = signed_cert->NotAfter(),
                         .user = v.user,
                         .approval = approval_id};
  KORVEL_TRY(storeCert(s, ctx, req, v, r, d, resp, lifetime, now, refused));

  // Written last, so a record under this operation means that the certificate was signed and its
  // row stored.
  KORVEL_TRY(s.audit(ctx, org_id, "IssueTechCert", ca.key_ref, "cert", req.mint, rid,
                     {json::Marshal(MintDetail{.fp = resp.fp,
                                               .user = v.user,
                                               .kid = v.kid,
                                               .nonce = body.nonce,
                                               .approval = approval_id,
                                               .lifetime_s = body.lifetime_s,
                                               .auth = body.auth.kind,
                                               .home_org = person.home_org,
                                               .home_source = person.home_source,
                                               .home_issuer = person.home_issuer})}));
  return resp;
}

}  // namespace korvel::signer
