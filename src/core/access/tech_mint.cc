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

namespace korvel::core {

namespace db = store::db;

namespace tech_mint {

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
  std::string home_org;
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
Result<bool> namedApproval(const Context& ctx, store::Tx& tx, std::string_view org,
                           std::string_view id, std::string_view kid, std::string_view user,
                           Duration lifetime, Prepared& p) {
  Result<db::Approval> a =
      db::GetApproval(ctx, tx, {.org_id = std::string(org), .id = std::string(id)});
  if (!a || a->kind != kOverLimitKind) return Fail(Refusef("no over-limit approval {}", id));
  // A subject that doesn't decode covers nothing: its members stay empty.
  ApprovalSubject s;
  (void)json::Unmarshal(a->subject.text, &s);
  if (a->state == "pending") {
    p.pending = true;
    p.approval = a->id;
    return true;
  }
  if (a->state != "approved") return Fail(Refusef("approval {} is {}", id, a->state));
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
  signer::IssueTechCertReq r{.org = std::string(org),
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
                                     {.org_id = tx.OrgID,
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
  const std::string actor = fmt::format("user:{}", user_id.Text());
  bool seen = KORVEL_TRY(db::AuditLineSeen(ctx, tx,
                                           {.org_id = std::string(org),
                                            .verb = "tech.device.outside.first-issued",
                                            .subject = std::string(kid),
                                            .actor = actor}));
  if (seen) return false;
  Audit(ctx, tx, actor, "tech.device.outside.first-issued", kid,
        tech_mint::FirstDetail{.home_org = std::string(home)});
  return true;
}

Answered<TechResult> TechMint(Core& c, const Context& ctx, const protocol::Verified& v,
                              const protocol::TechMintReq& req) {
  using namespace tech_mint;
  auto fail = [](Error e) { return Answered<TechResult>{.err = Fail(std::move(e))}; };
  const std::string& org = req.org;
  const std::string& kid = v.Env.kid;
  // Without a signer nothing may be superseded for a mint that can't issue.
  if (!c.Signer) return fail(NotBuilt("signer client"));

  Result<Proof> proof = TechProof(c, ctx, NamedOrg(org), req.nonce, req.auth);
  if (!proof) return fail(proof.error());
  const std::string user = proof->UserID;
  const std::string actor = "user:" + user;
  // The proof's step-up read the person's roles in the org, so the store
  // took it; the verified request's key and the proof's person are of form.
  Result<OrgID> in = ids::Known<OrgID>("org id", org);
  if (!in) return fail(in.error());
  Result<KeyID> k = ids::Known<KeyID>("key id", kid);
  if (!k) return fail(k.error());
  Result<PersonID> u = ids::Known<PersonID>("person id", user);
  if (!u) return fail(u.error());

  Result<std::optional<json::RawJson>> layout = techLayout(c, ctx, *in, req.agent);
  if (!layout) return fail(layout.error());

  const Time start = Clock(c);
  const std::string mint_id = NewID("tmt");
  auto sink = std::make_shared<AnswerSink>();
  const Context actx = WithAnswerSink(ctx, sink);
  Bytes envelope = ToBytes(v.Env.Marshal());

  Result<std::optional<OrgID>> home_approved = homeTechAsk(c, actx,
                                                           HomeAsk{.Org = *in,
                                                                   .Kid = *k,
                                                                   .UserID = *u,
                                                                   .Kind = HomeAskKind::kTech,
                                                                   .Proof = envelope,
                                                                   .Fresh = true});
  if (!home_approved) return fail(home_approved.error());
  Result<HomeOfAccount> at = homeOf(c, ctx, *u);
  if (!at) return fail(at.error());
  Result<std::optional<OrgID>> home = ids::KnownOrNone<OrgID>("home org", at->Home);
  if (!home) return fail(home.error());
  if (Status old = OldClientRefused(c, ctx, *in, *home); !old) return fail(old.error());
  const bool home_only = techHomeOnly(c, ctx, *in, *home, at->Sub);
  const bool elsewhere = !at->Home.empty() && !at->Sub.empty();
  const Duration lifetime = lifetimeOf(req.lifetime_s);

  Prepared p;
  Status first = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(acceptKey(ctx, tx, v, std::nullopt));
    p.outside_home = KORVEL_TRY(
        techStanding(c, ctx, tx, *in, *k, *u, *home_approved, home_only, elsewhere, start));
    std::vector<std::string> roles = KORVEL_TRY(techRoles(ctx, tx, *proof));
    if (std::none_of(roles.begin(), roles.end(), canTech))
      return Fail(Refusef("the user no longer has a tech role in this org"));
    TechPolicy policy = techPolicy(KORVEL_TRY(Settings(ctx, tx)));
    if (lifetime <= Duration::zero() || lifetime > policy.Max)
      return Fail(Refusef(
          "lifetime {} is outside (0, {}], the org's maximum (never over {}, decision 185): ask "
          "for {} or less",
          FormatDuration(lifetime), FormatDuration(policy.Max),
          FormatDuration(kTechLifetimeCeiling), FormatDuration(policy.Max)));
    int64_t count = KORVEL_TRY(db::CountTechMintsSince(
        ctx, tx, {.org_id = org, .user_id = user, .issued_at = start - std::chrono::hours(24)}));

    if (!req.approval.empty()) {
      if (KORVEL_TRY(namedApproval(ctx, tx, org, req.approval, kid, user, lifetime, p)))
        return Ok();
    } else if (lifetime > policy.SelfServe || count >= policy.Per24h) {
      std::string subject = json::Marshal(
          OverLimitSubject{.kid = kid,
                           .user = user,
                           .lifetime_s = req.lifetime_s,
                           .reason = req.reason,
                           .mints_24h = count,
                           .why = lifetime > policy.SelfServe ? "lifetime" : "count"});
      OverLimitFiled filed =
          KORVEL_TRY(openOverLimit(ctx, tx, *in, *k, *u, lifetime, start, subject));
      p.pending = true;
      p.approval = filed.approval;
      p.replaced = filed.replaced;
      if (filed.created)
        Audit(ctx, tx, actor, "tech.mint.overlimit", filed.approval,
              OverLimitDetail{.kid = kid,
                              .lifetime_s = req.lifetime_s,
                              .mints_24h = count,
                              .reason = req.reason});
      return Ok();
    }
    KORVEL_TRY(carriedApprover(c, ctx, *in, at->Home, p));

    (void)KORVEL_TRY(Bump(ctx, tx));
    std::vector<db::TechMint> live = KORVEL_TRY(
        db::ListLiveTechMints(ctx, tx, {.org_id = org, .user_id = user, .not_after = start}));
    for (const db::TechMint& m : live) {
      KORVEL_TRY(db::InsertBlocklist(ctx, tx,
                                     {.org_id = org,
                                      .fp = m.cert_fp,
                                      .reason = "tech-supersede",
                                      .cert_not_after = m.not_after}));
      KORVEL_TRY(db::SetTechMintState(ctx, tx, {.org_id = org, .id = m.id, .state = "superseded"}));
      Audit(ctx, tx, actor, "tech.supersede", m.id.value_or(""),
            SupersedeDetail{.fp = m.cert_fp, .by = mint_id});
    }
    if (p.outside_home)
      (void)KORVEL_TRY(db::InsertOutsideTechDevice(
          ctx, tx,
          {.org_id = org, .kid = kid, .user_id = user, .home_org = p.outside_home->Text()}));
    db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, org));
    const Time held = start + std::chrono::duration_cast<std::chrono::microseconds>(lifetime) +
                      std::chrono::duration_cast<std::chrono::microseconds>(kLeaseSlack);
    p.v6 = KORVEL_TRY(allocTech(ctx, tx, o.v6_prefix, mint_id, held));
    if (o.v4_prefix) {
      p.v4 = KORVEL_TRY(AllocV4(ctx, tx, *o.v4_prefix, "tech", mint_id));
      KORVEL_TRY(
          db::HoldDeviceLeases(ctx, tx, {.org_id = org, .device_id = mint_id, .held_until = held}));
    }
    return Ok();
  });
  if (!first) return fail(first.error());

  if (p.pending) {
    // The store took the org in the mint's transaction: its id is of form.
    if (std::optional<OrgID> o = OrgID::Parse(org); o && !p.replaced.empty())
      c.Integrations->Notify(
          ctx, *o, "tech-mint-overlimit-replaced",
          fmt::format("{} asked again for an over-limit tech mint, now {}, on computer {}: "
                      "request {} replaces {}, which can no longer be approved",
                      personLabel(c, ctx, *u), FormatDuration(lifetime), kid, p.approval,
                      p.replaced));
    return {.answer = {.Status = "pending_approval", .Approval = p.approval},
            .err = Fail(Error::Wrap(kErrTechPending, p.approval))};
  }

  std::optional<HomeAnswer> caught;
  {
    MutexLock lock(sink->mu);
    caught = sink->answer;
  }
  signer::IssueTechCertReq sreq =
      signerRequest(c, ctx, *in, at->Home, *at, home_only, caught, p, mint_id, envelope);
  signer::IssueTechCertResp issued;
  if (Status st = c.Signer->Call(ctx, "IssueTechCert", sreq, &issued); !st)
    return fail(Error::Wrap(kErrRefused, st.error().text()));
  std::optional<Bytes> host = B64UrlDecode(req.host_pub);

  bool first_outside = false;
  Status second = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    if (!issued.approval.empty())
      (void)KORVEL_TRY(db::UseApproval(ctx, tx, {.org_id = org, .id = issued.approval}));
    KORVEL_TRY(db::InsertTechMint(
        ctx, tx,
        {.org_id = org,
         .user_id = issued.user,
         .kid = kid,
         .cert_fp = issued.fp,
         .issued_at = start,
         .not_after = issued.not_after,
         .approval_id =
             issued.approval.empty() ? std::nullopt : std::optional<std::string>(issued.approval),
         .reason = req.reason,
         .id = mint_id,
         .host_pub = host,
         .v6_addr = p.v6,
         .v4_addr = p.v4,
         .caps = req.caps,
         .agent = *layout}));
    if (Time until = carriedUntil(ctx); sreq.home_source == "carried" && until != Time{})
      KORVEL_TRY(
          db::SetTechMintHomeUntil(ctx, tx, {.org_id = org, .id = mint_id, .home_until = until}));
    if (!p.outside_home)
      KORVEL_TRY(db::TouchTechDevice(ctx, tx, {.org_id = org, .kid = kid, .user_id = user}));
    Audit(ctx, tx, "user:" + issued.user, "tech.mint", mint_id,
          MintDetail{.kid = kid,
                     .fp = issued.fp,
                     .not_after = issued.not_after,
                     .approval = issued.approval,
                     .reason = req.reason,
                     .auth = req.auth.kind,
                     .home_org = std::string(ids::OrEmpty(p.outside_home))});
    if (p.outside_home) {
      // The first transaction checked the signer's person for the key.
      const PersonID by = KORVEL_TRY(ids::Known<PersonID>("person id", issued.user));
      first_outside = KORVEL_TRY(noteFirstOutsideMint(ctx, tx, *in, *k, by, *p.outside_home));
    }
    return Ok();
  });
  if (!second) {
    // The signer holds a live certificate no mint row covers: listing it
    // ends it now and lets the person's next mint through, where the
    // signer would refuse them until it lapsed.
    const Context dctx = ctx.Detached();
    Status listed = c.DB->InOrg(dctx, org, [&](store::Tx& tx) -> Status {
      return db::InsertBlocklist(dctx, tx,
                                 {.org_id = org,
                                  .fp = issued.fp,
                                  .reason = "tech-unrecorded",
                                  .cert_not_after = issued.not_after});
    });
    if (!listed) return fail(Error::Join({second.error(), listed.error()}));
    return fail(second.error());
  }

  if (p.outside_home) {
    // Best effort: the home's last-mint stamp is a display aid.
    (void)c.DB->InOrg(ctx, *p.outside_home, [&](store::Tx& tx) -> Status {
      return db::TouchTechDevice(
          ctx, tx, {.org_id = p.outside_home->Text(), .kid = kid, .user_id = issued.user});
    });
  }
  // The store took the org in the mint's transactions: its id is of form.
  if (std::optional<OrgID> o = OrgID::Parse(org); o && first_outside)
    c.Integrations->Notify(
        ctx, *o, "outside-tech-device",
        fmt::format("a new tech device {} of person {} (home org {}) connected to this org "
                    "for the first time; block it here with `korvel tech revoke --kid {}`",
                    kid, issued.user, p.outside_home->Text(), kid));

  Answered<TechResult> out{
      .answer = {.Status = "active", .MintID = mint_id, .NotAfter = issued.not_after}};
  Result<std::vector<json::RawJson>> docs =
      bundle(c, ctx, *in, mint_id, issued.not_after, req.caps);
  if (!docs) {
    out.err = Fail(docs.error());
    return out;
  }
  out.answer.Docs = std::move(*docs);
  return out;
}

}  // namespace korvel::core
