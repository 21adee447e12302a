/*
 * Builds, seals and audits a statement of how one device key stands at its home org. A first
 * transaction in the home org resolves the key, its person, its approvals and the linked key of
 * the same computer; a second, unscoped one collects the person's sign-in identities. After that
 * the body is timed, sealed with the instance's controller key and recorded in the audit log
 * before the envelope is returned. A person who no longer lives at this home still gets a
 * statement, but a bare one: the asked key with status none, and no policy, linked key or
 * identities.
 */
#include "signer/home/sign_home_statement.h"

#include <algorithm>
#include <optional>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/identity_key_state.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "protocol/home_statement.h"
#include "signer/home/home_helpers.h"
#include "signer/instance_keys.h"
#include "signer/trust/backend_signer.h"
#include "store/db/access.h"
#include "store/db/instance.h"
#include "store/db/registry.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Milliseconds, to match UnixMilli: 60 × 60 × 1000. A statement with iat 1'000 carries not_after
// 3'601'000.
constexpr int64_t kStatementMs = 3'600'000;
// Identities past this number are left out without an error.
constexpr size_t kMaxIdentities = 16;

// Audit detail of a signed statement. Member names become the JSON keys that audit queries select
// by, so renaming one breaks them. The linked pair drops out of the JSON when no second key was
// listed.
struct StatementDetail {
  std::string sub;
  HomeAskKind kind{};
  HomeStatus status{};
  int64_t rev = 0;
  int64_t iat = 0;
  std::string linked;
  std::string linked_status;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"linked", "linked_status"};
};
BOOST_DESCRIBE_STRUCT(StatementDetail, (), (sub, kind, status, rev, iat, linked, linked_status))

struct StatementRefused {
  std::string error;
  // The person as the request named them, which may be empty: a refusal can come before the key's
  // owner is known.
  std::string sub;
};
BOOST_DESCRIBE_STRUCT(StatementRefused, (), (error, sub))

HomeAskKind otherKind(HomeAskKind kind) {
  return kind == HomeAskKind::kAdmin ? HomeAskKind::kTech : HomeAskKind::kAdmin;
}

// The kinds as a statement lists them.
std::vector<std::string> kindTexts(const std::vector<HomeAskKind>& kinds) {
  std::vector<std::string> out;
  for (HomeAskKind k : kinds) out.push_back(Text(k));
  return out;
}

struct KeyStanding {
  HomeStatus status = HomeStatus::kNone;
  std::string by;
  std::vector<HomeAskKind> kinds;
};

// The key's standing for kind, and both kinds when it stands approved for
// the other one too.
Result<KeyStanding> keyStanding(const Context& ctx, store::Tx& tx, const OrgID& home,
                                const NamedKey& kid, std::string_view person, HomeAskKind kind,
                                Time now) {
  StandingAsk ask{.home = home, .kid = kid, .sub = std::string(person), .kind = kind};
  HomeStanding st = KORVEL_TRY(homeStanding(ctx, tx, ask, now));
  KeyStanding out{.status = st.status, .by = st.by, .kinds = {ask.kind}};
  if (st.status == HomeStatus::kApproved) {
    // Only an approved key is asked about twice, so a pending one lists just the asked kind. A key
    // approved for both gives {admin, tech} when asked as admin and {tech, admin} when asked as
    // tech; status and by stay those of the asked kind.
    ask.kind = otherKind(kind);
    if (KORVEL_TRY(homeStanding(ctx, tx, ask, now)).status == HomeStatus::kApproved)
      out.kinds.push_back(ask.kind);
  }
  return out;
}

// Whether kid is the person's device of kind at home.
Result<bool> personDevice(const Context& ctx, store::Tx& tx, const OrgID& home,
                          std::string_view kid, std::string_view user, HomeAskKind kind) {
  // The admin row is found by home and key alone, so its owner is compared here. The tech lookup
  // includes the person, so a row found there is already theirs.
  if (kind == HomeAskKind::kAdmin) {
    Result<db::AdminDevice> d =
        db::SignerGetAdminDevice(ctx, tx, {.org_id = home, .kid = NamedKey(kid)});
    if (!d && Is(d.error(), store::kErrNoRows)) return false;
    if (!d) return Fail(d.error());
    return d->user_id == user;
  }
  Result<db::TechDevice> d = db::SignerGetTechDevice(
      ctx, tx, {.org_id = home, .kid = std::string(kid), .user_id = std::string(user)});
  if (!d && Is(d.error(), store::kErrNoRows)) return false;
  if (!d) return Fail(d.error());
  return true;
}

// The other key of the same computer, when the person's and listable.
Result<std::optional<protocol::HomeStatementKey>> linkedKey(const Context& ctx, store::Tx& tx,
                                                            const OrgID& home,
                                                            std::string_view person,
                                                            const protocol::HomeStatementKey& asked,
                                                            HomeAskKind kind, Time now) {
  using None = std::optional<protocol::HomeStatementKey>;
  Result<db::ComputerLink> link =
      kind == HomeAskKind::kAdmin
          ? db::SignerComputerLinkByAdmin(ctx, tx, {.org_id = tx.Org(), .admin_kid = asked.kid})
          : db::SignerComputerLinkByTech(
                ctx, tx,
                {.org_id = tx.Org(), .user_id = std::string(person), .tech_kid = asked.kid});
  if (!link && Is(link.error(), store::kErrNoRows)) return None();
  if (!link) return Fail(link.error());
  // The admin-side lookup goes by key alone, so this comparison is what keeps another person's
  // link out.
  if (link->user_id != person) return None();
  HomeAskKind other = otherKind(kind);
  std::string kid = kind == HomeAskKind::kAdmin ? link->tech_kid : link->admin_kid;
  // A link row isn't enough to list the second key: it must also be the person's device of the
  // other kind at this home.
  if (!KORVEL_TRY(personDevice(ctx, tx, home, kid, person, other))) return None();
  db::GetIdentityKeyRow row = KORVEL_TRY(db::GetIdentityKey(ctx, tx, NamedKey(kid)));
  protocol::HomeStatementKey e{.kid = kid,
                               .alg = row.alg,
                               .pub = B64UrlEncode(row.pub),
                               .key_kind = row.kind.value_or(""),
                               .kinds = {Text(other)},
                               .status = Text(HomeStatus::kNone),
                               .link = link->link};
  // A browser key's statement lists that key alone.
  auto browser = [](std::string_view kind) {
    return ParseEnum<IdentityKeyKind>(kind) == IdentityKeyKind::kBrowser;
  };
  // Tested on both keys, so the pair is dropped whichever of the two asks.
  if (browser(asked.key_kind) || browser(e.key_kind)) return None();
  // An inactive linked key is still listed, with the status none set above and no standing looked
  // up.
  if (row.status == IdentityKeyStatus::kActive) {
    KeyStanding st = KORVEL_TRY(keyStanding(ctx, tx, home, NamedKey(kid), person, other, now));
    e.status = Text(st.status);
    e.by = st.status == HomeStatus::kApproved ? st.by : "";
    e.kinds = kindTexts(st.kinds);
  }
  return e;
}

}  // namespace

Result<EnvelopeResp> SignHomeStatement(const Service& s, const Context& ctx,
                                       const SignHomeStatementReq& req) {
  KORVEL_TRY(s.ready());
  std::string rid = requestID(req.request_id);
  // Turned down before the audit helper below exists, so a request without a home or a key leaves
  // no refusal row.
  if (req.home.empty() || req.kid.empty())
    return Fail(homeRefuse("a home statement names the home org and the key that asked"));
  // Hands the error back unchanged and ignores the outcome of the audit write, so a failing log
  // can't replace the reason for the refusal. A home that doesn't parse as an org id gets no row.
  auto refused = [&](Error e) {
    StatementRefused d{.error = e.text(), .sub = req.sub};
    if (Result<OrgID> home = textOrg(req.home))
      (void)s.audit(ctx, *home, "SignHomeStatement.refused", "", "home-statement", req.kid.Text(),
                    rid, json::RawJson{json::Marshal(d)});
    return e;
  };

  // One clock reading serves both the standing lookups and the issue time, so approvals are judged
  // at the moment the statement is dated.
  Time now = s.now();
  protocol::HomeStatement body{.pv = 1, .home = req.home};
  protocol::HomeStatementKey entry{.kid = req.kid.Text(), .status = Text(HomeStatus::kNone)};
  // The entry's kind and status as worked out; entry carries their texts.
  HomeAskKind kind = HomeAskKind::kAdmin;
  HomeStatus status = HomeStatus::kNone;
  std::optional<protocol::HomeStatementKey> linked;
  bool lives = false;
  Status read = s.DB->InOrg(ctx, req.home, [&](store::Tx& tx) -> Status {
    Result<db::Org> org = db::SignerGetOrg(ctx, tx, tx.Org());
    if (!org && Is(org.error(), store::kErrNoRows))
      return Fail(homeRefuse("{} isn't an org of this instance", req.home));
    if (!org) return Fail(org.error());
    Result<db::GetIdentityKeyRow> key = db::GetIdentityKey(ctx, tx, req.kid);
    if (!key && Is(key.error(), store::kErrNoRows))
      return Fail(homeRefuse("the key isn't registered here"));
    if (!key) return Fail(key.error());
    entry.alg = key->alg;
    entry.pub = B64UrlEncode(key->pub);
    entry.key_kind = key->kind.value_or("");
    // Remembered rather than refused: an inactive key still gets its statement, with status none.
    bool active = key->status == IdentityKeyStatus::kActive;
    std::string person;
    Result<db::AdminDevice> admin =
        db::SignerGetAdminDevice(ctx, tx, {.org_id = tx.Org(), .kid = req.kid});
    // The admin row decides first. A key that is both an admin and a tech device is stated as
    // admin, and tech is added only if it is approved for that too.
    if (admin) {
      if (!req.sub.empty() && req.sub != admin->user_id)
        return Fail(homeRefuse("the admin key is another person's"));
      kind = HomeAskKind::kAdmin;
      person = admin->user_id;
    } else if (Is(admin.error(), store::kErrNoRows)) {
      if (req.sub.empty()) return Fail(homeRefuse("an agent key's statement names the person"));
      kind = HomeAskKind::kTech;
      person = req.sub;
    } else {
      return Fail(admin.error());
    }
    entry.kinds = {Text(kind)};
    body.sub = person;
    Result<int64_t> rev = db::SignerHomeRev(ctx, tx, tx.Org());
    // A home without a revision row counts as revision 0; other errors end the call.
    if (!rev && !Is(rev.error(), store::kErrNoRows)) return Fail(rev.error());
    body.rev = rev.value_or(0);
    // liveHome isn't asked when the org is inactive. Returning Ok here keeps the sub, rev and kind
    // filled in above, which is why they are set before this test.
    if (org->status != OrgStatus::kActive || KORVEL_TRY(liveHome(s, ctx, person)) != req.home)
      return Ok();
    lives = true;
    body.policy = KORVEL_TRY(homePolicy(ctx, tx, KORVEL_TRY(textOrg(req.home))));
    // Needs entry.key_kind filled in already, since linkedKey tests it for a browser key.
    linked = KORVEL_TRY(linkedKey(ctx, tx, tx.Org(), person, entry, kind, now));
    if (active) {
      KeyStanding st = KORVEL_TRY(keyStanding(ctx, tx, tx.Org(), req.kid, person, kind, now));
      status = st.status;
      entry.status = Text(st.status);
      entry.by = st.by;
      entry.kinds = kindTexts(st.kinds);
    }
    return Ok();
  });
  // InOrg can fail on an unknown org before the lambda looks for the org row. Rewording it must
  // come before the next test, which is what sends refusals to the audit log.
  if (!read && Is(read.error(), store::kErrNoOrg))
    read = Fail(homeRefuse("{} isn't an org of this instance", req.home));
  if (!read && Is(read.error(), kErrHomeApprovalRefused)) return Fail(refused(read.error()));
  if (!read) return Fail(read.error());

  // keyStanding returns by whatever the status, so a pending key's is blanked here.
  if (status != HomeStatus::kApproved) entry.by.clear();
  body.keys = {entry};
  StatementDetail d{.sub = body.sub, .kind = kind, .status = status, .rev = body.rev};
  if (linked) {
    body.keys.push_back(*linked);
    d.linked = linked->kid;
    d.linked_status = linked->status;
  }
  if (lives) {
    KORVEL_TRY(s.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      for (const db::SignerUserIdentitiesRow& r :
           KORVEL_TRY(db::SignerUserIdentities(ctx, tx, body.sub))) {
        protocol::HomeIdentity id{.iss = r.issuer, .sub = r.subject};
        // Repeated issuer and subject pairs count once towards the limit: rows A, A, B give two
        // entries.
        if (body.idp.size() < kMaxIdentities &&
            std::find(body.idp.begin(), body.idp.end(), id) == body.idp.end())
          body.idp.push_back(std::move(id));
      }
      return Ok();
    }));
  }
  body.iat = UnixMilli(now);
  body.not_after = body.iat + kStatementMs;
  auto [ref, pub] = KORVEL_TRY(instanceKey(s, ctx, "controller"));
  backendSigner signer(s, ctx, std::nullopt, ref, pub);
  Result<protocol::Envelope> env = protocol::SealHomeStatement(signer, body);
  if (!env) return Fail(refused(homeRefuse("{}", env.error().text())));
  d.iat = body.iat;
  // A failed audit write fails the call, so no envelope is handed out without its row. The detail
  // is marshalled here, after iat has been filled in.
  KORVEL_TRY(s.audit(ctx, KORVEL_TRY(textOrg(req.home)), "SignHomeStatement", ref, "home-statement",
                     req.kid.Text(), rid, json::RawJson{json::Marshal(d)}));
  return EnvelopeResp{.envelope = ToBytes(env->Marshal())};
}

}  // namespace korvel::signer
