#include "core/access/tech_mint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/ids_json.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "base/random.h"
#include "core/access/tech_live.h"
#include "core/access/tech_overlimit.h"
#include "core/access/techproof.h"
#include "core/core.h"
#include "core/docs/seal.h"
#include "core/identity/access.h"
#include "core/identity/carried.h"
#include "core/identity/homeof.h"
#include "core/identity/homestatus.h"
#include "core/identity/people.h"
#include "core/org/homenotice.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/leases.h"
#include "protocol/documents.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "protocol/verify.h"
#include "signer/mint/records.h"
#include "signer/rpc/client.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/db/tech.h"
#include "store/db/tech_mint.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::protocol::TechBundle);
KORVEL_JSON_LOCAL(korvel::signer::IssueTechCertReq);
KORVEL_JSON_LOCAL(korvel::signer::IssueTechCertResp);
KORVEL_JSON_LOCAL(long);

namespace korvel::core {

namespace db = store::db;

namespace tech_mint {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::chrono::hours kLeaseSlack(24);
constexpr int kTechAddressTries = 16;

// The wanted lifetime; a count of seconds past what a duration holds is
// clamped (and refused as over the maximum all the same).
Duration lifetimeOf(int64_t s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(std::clamp(s, -kMax, kMax));
}

bool uniqueViolation(const Error& err) {
  const store::PgError* pg = As<store::PgError>(err);
  return pg && pg->sqlstate == "23505";
}

struct ApprovalSubject {
  std::string kid;
  std::string user;
  int64_t lifetime_s = 0;
};
BOOST_DESCRIBE_STRUCT(ApprovalSubject, (), (kid, user, lifetime_s))

struct OverLimitSubject {
  std::string kid;
  std::string user;
  int64_t lifetime_s = 0;
  std::string reason;
  int64_t mints_24h = 0;
  std::string why;
};
BOOST_DESCRIBE_STRUCT(OverLimitSubject, (), (kid, user, lifetime_s, reason, mints_24h, why))

struct OverLimitDetail {
  std::string kid;
  int64_t lifetime_s = 0;
  int64_t mints_24h = 0;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(OverLimitDetail, (), (kid, lifetime_s, mints_24h, reason))

struct SupersedeDetail {
  std::string fp;
  std::string by;
};
BOOST_DESCRIBE_STRUCT(SupersedeDetail, (), (fp, by))

struct MintDetail {
  std::string kid;
  std::string fp;
  Time not_after{};
  std::string approval;
  std::string reason;
  std::string auth;
  std::optional<OrgID> home_org;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"home_org"};
};
BOOST_DESCRIBE_STRUCT(MintDetail, (), (kid, fp, not_after, approval, reason, auth, home_org))

struct FirstDetail {
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(FirstDetail, (), (home_org))

// What the first transaction leaves for the steps after it.
struct Prepared {
  bool pending = false;
  std::string approval;  // the approval the answer waits for
  std::string replaced;  // a pending approval this request replaced
  std::string approver;  // the user who approved the named approval
  std::string approver_kid;
  std::optional<OrgID> outside_home;  // the home the standing named
  IPAddr v6;
  std::optional<IPAddr> v4;
};

// The approver of an approved over-limit approval: decided_by less
// "user:", and the key that signed the decision (none when it doesn't
// parse).
void noteApprover(const db::Approval& a, Prepared& p) {
  std::string by = a.decided_by.value_or("");
  if (by.starts_with("user:")) by.erase(0, 5);
  p.approver = std::move(by);
  if (!a.decision) return;
  Result<protocol::Envelope> env =
      protocol::ParseEnvelope(std::string_view(a.decision->text), protocol::kRequestLimit);
  if (env) p.approver_kid = env->kid;
}

// The named approval's steps; true when the answer stays pending.
Result<bool> namedApproval(const Context& ctx, store::Tx& tx, const OrgID& org, std::string_view id,
                           std::string_view kid, std::string_view user, Duration lifetime,
                           Prepared& p) {
  Result<db::Approval> a = db::GetApproval(ctx, tx, {.org_id = org, .id = std::string(id)});
  if (!a || a->kind != kOverLimitKind) return Fail(Refusef("no over-limit approval {}", id));
  // A subject that doesn't decode covers nothing: its members stay empty.
  ApprovalSubject s;
  (void)json::Unmarshal(a->subject.text, &s);
  if (a->state == ApprovalState::kPending) {
    p.pending = true;
    p.approval = a->id;
    return true;
  }
  if (a->state != ApprovalState::kApproved) return Fail(Refusef("approval {} is {}", id, a->state));
  if (s.kid != kid || s.user != user || lifetimeOf(s.lifetime_s) < lifetime)
    return Fail(Refusef("approval {} doesn't cover this request", id));
  noteApprover(*a, p);
  return false;
}

// Under a carried home statement the signer takes only an approver of this
// org (or one whose home statement the request carries). Checked before the
// supersede, so a refused mint leaves the person's working certificate.
Status carriedApprover(Core& c, const Context& ctx, const OrgID& org, std::string_view home,
                       const Prepared& p) {
  // The mint read the home as a home org's id.
  if (p.approver.empty() || !decidesByStatement(c, ctx, org, OrgID::Parse(home))) return Ok();
  // An approver not of an account id's form has no account here.
  std::optional<PersonID> by = PersonID::Parse(p.approver);
  Result<HomeOfAccount> at = by ? homeOf(c, ctx, *by) : Fail(store::kErrNoRows);
  if (at && (at->Home.empty() || at->Home == org.Text())) return Ok();
  return Fail(Refusef(
      "this over-limit mint was approved by an Admin whose home is another org: under the carried "
      "home approval an Admin of {} (or one whose home statement this request carries) must "
      "approve it: ask one to approve it again",
      orgLabel(c, ctx, org)));
}

// Steps 8 to 10: the signer's request with the home evidence it needs.
signer::IssueTechCertReq signerRequest(Core& c, const Context& ctx, const OrgID& org,
                                       const std::string& home, const HomeOfAccount& at,
                                       bool home_only, const std::optional<HomeAnswer>& caught,
                                       const Prepared& p, std::string mint_id, Bytes envelope) {
  signer::IssueTechCertReq r{.org = org,
                             .request = std::move(envelope),
                             .mint = std::move(mint_id),
                             .v6_addr = p.v6.String(),
                             .v4_addr = p.v4 ? p.v4->String() : std::string()};
  const bool elsewhere = !at.Home.empty() && !at.Sub.empty();
  // The mint read the home as a home org's id.
  if (std::optional<OrgID> h = OrgID::Parse(home); decidesByStatement(c, ctx, org, h)) {
    CarriedForSigner carried = carriedForSigner(c, ctx, *h);
    r.home_source = "carried";
    r.home_statement = std::move(carried.statement);
    r.home_trust = std::move(carried.trust);
  } else if (homeSource(c, ctx) == "signed" || elsewhere) {
    r.home_source = "signed";
    if (home_only && caught) {
      r.home_request = caught->Request;
      r.home_approval = caught->Envelope;
      r.home_trust = caught->Trust;
    }
    // The decision was verified under its key, so the key is of its form.
    if (std::optional<HomeAnswer> a = approverHomeAnswer(c, ctx, org, PersonID::Parse(p.approver),
                                                         KeyID::Parse(p.approver_kid))) {
      r.approver_home_request = a->Request;
      r.approver_home_approval = a->Envelope;
      r.approver_home_trust = a->Trust;
    }
  }
  return r;
}

// Steps 17 to 20: the rendered documents in one sealed "tech" bundle, after
// the org's current trust document.
Result<std::vector<json::RawJson>> bundle(Core& c, const Context& ctx, const OrgID& org,
                                          const std::string& mint_id, Time not_after,
                                          const std::vector<std::string>& caps) {
  Snapshot snap = KORVEL_TRY(RenderTech(c, ctx, org, mint_id, caps));
  protocol::TechBundle b{.tech_mint = mint_id, .not_after = FormatRFC3339(not_after)};
  for (const Rendered& d : snap.Docs) {
    if (d.Kind == DocKind::kCert) b.cert = std::string(AsText(d.Content));
    if (d.Kind == DocKind::kConfig) b.config = std::string(AsText(d.Content));
    if (d.Kind == DocKind::kNames) b.names = json::RawJson{std::string(AsText(d.Content))};
  }
  snap.Docs = {Rendered{
      .Kind = DocKind::kTech, .Media = "application/json", .Content = ToBytes(json::Marshal(b))}};
  // An empty report of applied documents: the bundle always counts as changed.
  std::vector<Bytes> sealed = KORVEL_TRY(sealDocsFor(c, ctx, snap, {}));
  std::vector<json::RawJson> docs;
  docs.push_back(json::RawJson{std::string(AsText(snap.TrustEnv))});
  for (const Bytes& s : sealed) docs.push_back(json::RawJson{std::string(AsText(s))});
  return docs;
}

}  // namespace tech_mint

int64_t techMintsPer24h(const SettingsMap& settings) {
  auto it = settings.find("tech_mints_per_24h");
  if (it == settings.end()) return kTechMintsPer24hDefault;
  int64_t n = 0;
  if (!json::Unmarshal(it->second, &n)) return 0;
  return n;
}

TechPolicy techPolicy(const SettingsMap& settings) {
  TechPolicy p;
  p.Max = std::min(SettingDuration(settings, "tech_lifetime_max", kTechLifetimeCeiling),
                   Duration(kTechLifetimeCeiling));
  p.SelfServe =
      std::min(SettingDuration(settings, "tech_selfserve_lifetime", kTechLifetimeCeiling), p.Max);
  p.Per24h = techMintsPer24h(settings);
  return p;
}

Result<IPAddr> allocTech(const Context& ctx, store::Tx& tx, IPPrefix org48,
                         std::string_view mint_id, Time held_until) {
  std::array<uint8_t, 16> b = Subnet(org48, kSubnetTech).Addr().As16();
  for (int attempt = 0; attempt < tech_mint::kTechAddressTries; ++attempt) {
    Bytes iid = RandomBytes(8);
    uint64_t id = 0;
    for (uint8_t x : iid) id = id << 8 | x;
    if (id < 256) continue;
    std::copy(iid.begin(), iid.end(), b.begin() + 8);
    IPAddr addr = IPAddr::V6(b);
    KORVEL_TRY(tx.Exec(ctx, "SAVEPOINT lease"));
    Status ins = db::InsertHeldLease(ctx, tx,
                                     {.org_id = tx.Org(),
                                      .addr = addr,
                                      .device_id = std::string(mint_id),
                                      .purpose = "tech",
                                      .held_until = held_until});
    if (ins) {
      KORVEL_TRY(tx.Exec(ctx, "RELEASE SAVEPOINT lease"));
      return addr;
    }
    // Only a clash on the address is worth another draw; anything else
    // would fail the same way sixteen times over.
    KORVEL_TRY(tx.Exec(ctx, "ROLLBACK TO SAVEPOINT lease"));
    if (!tech_mint::uniqueViolation(ins.error())) return Fail(ins.error());
  }
  return Fail(kErrNoFreeTechAddress);
}

Result<bool> noteFirstOutsideMint(const Context& ctx, store::Tx& tx, const OrgID& org,
                                  const KeyID& kid, const PersonID& user_id, const OrgID& home) {
  KORVEL_TRY(tx.LockAudit(ctx));
  const std::string actor = fmt::format("user:{}", user_id);
  bool seen = KORVEL_TRY(db::AuditLineSeen(ctx, tx,
                                           {.org_id = org,
                                            .verb = "tech.device.outside.first-issued",
                                            .subject = std::string(kid),
                                            .actor = actor}));
  if (seen) return false;
  Audit(ctx, tx, actor, "tech.device.outside.first-issued", kid,
        tech_mint::FirstDetail{.home_org = std::string(home)});
  return true;
}

namespace tech_mint {

// A mint's request, its person and its home, read and checked before its
// first transaction; the steps after read them from here.
struct Call {
  const protocol::Verified& v;
  const protocol::TechMintReq& req;
  OrgID org;
  KeyID kid;
  PersonID user;
  Proof proof;
  std::optional<json::RawJson> layout;
  Time start;
  std::string mint_id;
  Bytes envelope;
  std::shared_ptr<AnswerSink> sink;
  std::optional<OrgID> home_approved;
  HomeOfAccount at;
  bool home_only = false;
  bool elsewhere = false;
  Duration lifetime{};

  std::string actor() const { return "user:" + user.Text(); }
};

// Steps 1 to 5: the proof, the ids, the layout, the home ask and the
// person's home.
Result<Call> readCall(Core& c, const Context& ctx, const protocol::Verified& v,
                      const protocol::TechMintReq& req) {
  // Without a signer nothing may be superseded for a mint that can't issue.
  if (!c.Signer) return Fail(NotBuilt("signer client"));
  Proof proof = KORVEL_TRY(TechProof(c, ctx, NamedOrg(req.org), req.nonce, req.auth));
  // The proof's step-up read the person's roles in the org, so the store
  // took it; the verified request's key and the proof's person are of form.
  OrgID org = KORVEL_TRY(ids::Known<OrgID>("org id", req.org));
  KeyID kid = KORVEL_TRY(ids::Known<KeyID>("key id", v.Env.kid));
  PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", proof.UserID));
  std::optional<json::RawJson> layout = KORVEL_TRY(techLayout(c, ctx, org, req.agent));

  Call call{.v = v,
            .req = req,
            .org = org,
            .kid = kid,
            .user = user,
            .proof = std::move(proof),
            .layout = std::move(layout),
            .start = Clock(c),
            .mint_id = NewID("tmt"),
            .envelope = ToBytes(v.Env.Marshal()),
            .sink = std::make_shared<AnswerSink>(),
            .home_approved = std::nullopt,
            .at = {},
            .lifetime = lifetimeOf(req.lifetime_s)};
  const Context actx = WithAnswerSink(ctx, call.sink);
  call.home_approved = KORVEL_TRY(homeTechAsk(c, actx,
                                              HomeAsk{.Org = org,
                                                      .Kid = kid,
                                                      .UserID = user,
                                                      .Kind = HomeAskKind::kTech,
                                                      .Proof = call.envelope,
                                                      .Fresh = true}));
  call.at = KORVEL_TRY(homeOf(c, ctx, user));
  std::optional<OrgID> home = KORVEL_TRY(ids::KnownOrNone<OrgID>("home org", call.at.Home));
  KORVEL_TRY(OldClientRefused(c, ctx, org, home));
  call.home_only = techHomeOnly(c, ctx, org, home, call.at.Sub);
  call.elsewhere = !call.at.Home.empty() && !call.at.Sub.empty();
  return call;
}

// Steps 6.1 to 6.4: the key, the standing, a tech role and the lifetime
// the org allows; the org's limits for the next steps.
Result<TechPolicy> checkStanding(Core& c, const Context& ctx, store::Tx& tx, const Call& call,
                                 Prepared& p) {
  KORVEL_TRY(acceptKey(ctx, tx, call.v, std::nullopt));
  p.outside_home =
      KORVEL_TRY(techStanding(c, ctx, tx, call.org, call.kid, call.user, call.home_approved,
                              call.home_only, call.elsewhere, call.start));
  std::vector<Role> roles = KORVEL_TRY(techRoles(ctx, tx, call.proof));
  if (std::none_of(roles.begin(), roles.end(), canTech))
    return Fail(Refusef("the user no longer has a tech role in this org"));
  TechPolicy policy = techPolicy(KORVEL_TRY(Settings(ctx, tx)));
  if (call.lifetime <= Duration::zero() || call.lifetime > policy.Max)
    return Fail(
        Refusef("lifetime {} is outside (0, {}], the org's maximum (never over {}, decision 185): "
                "ask for {} or less",
                FormatDuration(call.lifetime), FormatDuration(policy.Max),
                FormatDuration(kTechLifetimeCeiling), FormatDuration(policy.Max)));
  return policy;
}

// Steps 6.5 to 6.7: a named approval, or an over-limit request filed for
// one; true when the answer stays pending.
Result<bool> checkLimits(const Context& ctx, store::Tx& tx, const Call& call,
                         const TechPolicy& policy, Prepared& p) {
  const protocol::TechMintReq& req = call.req;
  int64_t count =
      KORVEL_TRY(db::CountTechMintsSince(ctx, tx,
                                         {.org_id = call.org,
                                          .user_id = call.user.Text(),
                                          .issued_at = call.start - std::chrono::hours(24)}));
  if (!req.approval.empty())
    return namedApproval(ctx, tx, call.org, req.approval, call.kid, call.user, call.lifetime, p);
  if (call.lifetime <= policy.SelfServe && count < policy.Per24h) return false;
  std::string subject = json::Marshal(
      OverLimitSubject{.kid = call.kid.Text(),
                       .user = call.user.Text(),
                       .lifetime_s = req.lifetime_s,
                       .reason = req.reason,
                       .mints_24h = count,
                       .why = call.lifetime > policy.SelfServe ? "lifetime" : "count"});
  OverLimitFiled filed = KORVEL_TRY(
      openOverLimit(ctx, tx, call.org, call.kid, call.user, call.lifetime, call.start, subject));
  p.pending = true;
  p.approval = filed.approval;
  p.replaced = filed.replaced;
  if (filed.created)
    Audit(ctx, tx, call.actor(), "tech.mint.overlimit", filed.approval,
          OverLimitDetail{.kid = call.kid.Text(),
                          .lifetime_s = req.lifetime_s,
                          .mints_24h = count,
                          .reason = req.reason});
  return true;
}

// Steps 6.8 and 6.9: the person's live mints are blocklisted and
// superseded by this one.
Status supersedeLive(const Context& ctx, store::Tx& tx, const Call& call) {
  (void)KORVEL_TRY(Bump(ctx, tx));
  std::vector<db::TechMint> live = KORVEL_TRY(db::ListLiveTechMints(
      ctx, tx, {.org_id = call.org, .user_id = call.user, .not_after = call.start}));
  for (const db::TechMint& m : live) {
    KORVEL_TRY(db::InsertBlocklist(ctx, tx,
                                   {.org_id = call.org,
                                    .fp = m.cert_fp,
                                    .reason = "tech-supersede",
                                    .cert_not_after = m.not_after}));
    KORVEL_TRY(
        db::SetTechMintState(ctx, tx, {.org_id = call.org, .id = m.id, .state = "superseded"}));
    Audit(ctx, tx, call.actor(), "tech.supersede", m.id.value_or(""),
          SupersedeDetail{.fp = m.cert_fp, .by = call.mint_id});
  }
  return Ok();
}

// Steps 6.10 to 6.12: an outside person's device row, and the mint's
// addresses held for its lifetime and a day.
Status leaseAddresses(const Context& ctx, store::Tx& tx, const Call& call, Prepared& p) {
  const std::string& org = call.org.Text();
  if (p.outside_home)
    (void)KORVEL_TRY(db::InsertOutsideTechDevice(ctx, tx,
                                                 {.org_id = call.org,
                                                  .kid = call.kid,
                                                  .user_id = call.user,
                                                  .home_org = p.outside_home->Text()}));
  db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org)));
  const Time held = call.start +
                    std::chrono::duration_cast<std::chrono::microseconds>(call.lifetime) +
                    std::chrono::duration_cast<std::chrono::microseconds>(kLeaseSlack);
  p.v6 = KORVEL_TRY(allocTech(ctx, tx, o.v6_prefix, call.mint_id, held));
  if (o.v4_prefix) {
    p.v4 = KORVEL_TRY(AllocV4(ctx, tx, *o.v4_prefix, "tech", call.mint_id));
    KORVEL_TRY(db::HoldDeviceLeases(
        ctx, tx, {.org_id = call.org, .device_id = call.mint_id, .held_until = held}));
  }
  return Ok();
}

// Step 6, the first transaction. The carried approver is checked before
// the supersede, so a refused mint leaves the person's working certificate.
Status prepare(Core& c, const Context& ctx, store::Tx& tx, const Call& call, Prepared& p) {
  TechPolicy policy = KORVEL_TRY(checkStanding(c, ctx, tx, call, p));
  if (KORVEL_TRY(checkLimits(ctx, tx, call, policy, p))) return Ok();
  KORVEL_TRY(carriedApprover(c, ctx, call.org, call.at.Home, p));
  KORVEL_TRY(supersedeLive(ctx, tx, call));
  return leaseAddresses(ctx, tx, call, p);
}

// Step 7: a mint left waiting for its approval; a replaced request is
// noticed.
Answered<TechResult> pendingAnswer(Core& c, const Context& ctx, const Call& call,
                                   const Prepared& p) {
  if (!p.replaced.empty())
    c.Integrations->Notify(
        ctx, call.org, "tech-mint-overlimit-replaced",
        fmt::format("{} asked again for an over-limit tech mint, now {}, on computer {}: "
                    "request {} replaces {}, which can no longer be approved",
                    personLabel(c, ctx, call.user), FormatDuration(call.lifetime), call.kid.Text(),
                    p.approval, p.replaced));
  return {.answer = {.Status = "pending_approval", .Approval = p.approval},
          .err = Fail(Error::Wrap(kErrTechPending, p.approval))};
}

// Steps 8 to 11: the signer issues the certificate.
Result<signer::IssueTechCertResp> issue(Core& c, const Context& ctx, const Call& call,
                                        const Prepared& p, signer::IssueTechCertReq& sreq) {
  std::optional<HomeAnswer> caught;
  {
    MutexLock lock(call.sink->mu);
    caught = call.sink->answer;
  }
  sreq = signerRequest(c, ctx, call.org, call.at.Home, call.at, call.home_only, caught, p,
                       call.mint_id, call.envelope);
  signer::IssueTechCertResp issued;
  if (Status st = c.Signer->Call(ctx, "IssueTechCert", sreq, &issued); !st)
    return Fail(Error::Wrap(kErrRefused, st.error().text()));
  return issued;
}

// Steps 12 and 13, the second transaction: the approval used, the mint's
// row, its audit line; true when an outside person's device came here for
// the first time.
Result<bool> recordMint(const Context& ctx, store::Tx& tx, const Call& call, const Prepared& p,
                        const signer::IssueTechCertReq& sreq,
                        const signer::IssueTechCertResp& issued) {
  const protocol::TechMintReq& req = call.req;
  if (!issued.approval.empty())
    (void)KORVEL_TRY(db::UseApproval(ctx, tx, {.org_id = call.org, .id = issued.approval}));
  KORVEL_TRY(db::InsertTechMint(
      ctx, tx,
      {.org_id = call.org,
       .user_id = issued.user,
       .kid = call.kid.Text(),
       .cert_fp = issued.fp,
       .issued_at = call.start,
       .not_after = issued.not_after,
       .approval_id =
           issued.approval.empty() ? std::nullopt : std::optional<std::string>(issued.approval),
       .reason = req.reason,
       .id = call.mint_id,
       .host_pub = B64UrlDecode(req.host_pub),
       .v6_addr = p.v6,
       .v4_addr = p.v4,
       .caps = req.caps,
       .agent = call.layout}));
  if (Time until = carriedUntil(ctx); sreq.home_source == "carried" && until != Time{})
    KORVEL_TRY(db::SetTechMintHomeUntil(
        ctx, tx, {.org_id = call.org, .id = call.mint_id, .home_until = until}));
  if (!p.outside_home)
    KORVEL_TRY(db::TouchTechDevice(
        ctx, tx, {.org_id = call.org, .kid = call.kid.Text(), .user_id = call.user.Text()}));
  Audit(ctx, tx, "user:" + issued.user, "tech.mint", call.mint_id,
        MintDetail{.kid = call.kid.Text(),
                   .fp = issued.fp,
                   .not_after = issued.not_after,
                   .approval = issued.approval,
                   .reason = req.reason,
                   .auth = req.auth.kind,
                   .home_org = p.outside_home});
  if (!p.outside_home) return false;
  // The first transaction checked the signer's person for the key.
  const PersonID by = KORVEL_TRY(ids::Known<PersonID>("person id", issued.user));
  return noteFirstOutsideMint(ctx, tx, call.org, call.kid, by, *p.outside_home);
}

// The signer holds a live certificate no mint row covers: listing it ends it
// now and lets the person's next mint through, where the signer would refuse
// them until it lapsed.
Error listUnrecorded(Core& c, const Context& ctx, const Call& call,
                     const signer::IssueTechCertResp& issued, Error recorded) {
  const Context dctx = ctx.Detached();
  Status listed = c.DB->InOrg(dctx, call.org, [&](store::Tx& tx) -> Status {
    return db::InsertBlocklist(dctx, tx,
                               {.org_id = call.org,
                                .fp = issued.fp,
                                .reason = "tech-unrecorded",
                                .cert_not_after = issued.not_after});
  });
  if (!listed) return Error::Join({std::move(recorded), listed.error()});
  return recorded;
}

// Steps 14 and 15: the home's last-mint stamp, and the notice of an
// outside device's first mint here.
void announceOutside(Core& c, const Context& ctx, const Call& call, const Prepared& p,
                     const signer::IssueTechCertResp& issued, bool first_outside) {
  if (!p.outside_home) return;
  // Best effort: the home's last-mint stamp is a display aid.
  (void)c.DB->InOrg(ctx, *p.outside_home, [&](store::Tx& tx) -> Status {
    return db::TouchTechDevice(
        ctx, tx, {.org_id = *p.outside_home, .kid = call.kid.Text(), .user_id = issued.user});
  });
  if (first_outside)
    c.Integrations->Notify(
        ctx, call.org, "outside-tech-device",
        fmt::format("a new tech device {} of person {} (home org {}) connected to this org "
                    "for the first time; block it here with `korvel tech revoke --kid {}`",
                    call.kid.Text(), issued.user, p.outside_home->Text(), call.kid.Text()));
}

}  // namespace tech_mint

Answered<TechResult> TechMint(Core& c, const Context& ctx, const protocol::Verified& v,
                              const protocol::TechMintReq& req) {
  using namespace tech_mint;
  auto fail = [](Error e) { return Answered<TechResult>{.err = Fail(std::move(e))}; };
  Result<Call> read = readCall(c, ctx, v, req);
  if (!read) return fail(read.error());
  const Call& call = *read;

  Prepared p;
  Status first = c.DB->InOrg(ctx, call.org,
                             [&](store::Tx& tx) -> Status { return prepare(c, ctx, tx, call, p); });
  if (!first) return fail(first.error());
  if (p.pending) return pendingAnswer(c, ctx, call, p);

  signer::IssueTechCertReq sreq;
  Result<signer::IssueTechCertResp> issued = issue(c, ctx, call, p, sreq);
  if (!issued) return fail(issued.error());
  Result<bool> first_outside = false;
  Status second = c.DB->InOrg(ctx, call.org, [&](store::Tx& tx) -> Status {
    first_outside = recordMint(ctx, tx, call, p, sreq, *issued);
    return first_outside ? Ok() : Fail(first_outside.error());
  });
  if (!second) return fail(listUnrecorded(c, ctx, call, *issued, second.error()));
  announceOutside(c, ctx, call, p, *issued, *first_outside);

  Answered<TechResult> out{
      .answer = {.Status = "active", .MintID = call.mint_id, .NotAfter = issued->not_after}};
  Result<std::vector<json::RawJson>> docs =
      bundle(c, ctx, call.org, call.mint_id, issued->not_after, req.caps);
  if (!docs) {
    out.err = Fail(docs.error());
    return out;
  }
  out.answer.Docs = std::move(*docs);
  return out;
}

}  // namespace korvel::core
