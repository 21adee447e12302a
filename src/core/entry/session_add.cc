/*
 * Opens one more org in an existing session, in two calls joined by a stored ticket.
 * IssueSessionAdd picks the target org, stores a ticket with a random nonce and returns the
 * challenge to sign. AddSessionOrg burns the ticket, works the target out again, rebuilds the
 * challenge from the burnt row and then goes through the passkey, device, SSO and role checks
 * before it appends the org. The order matters: burning first makes a failed try cost the ticket,
 * and the append relies on the checks before it. The view of orgs still to add draws on the same
 * candidate lists and the same ssoReason.
 */
#include "core/entry/session_add.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <map>
#include <vector>

#include "auth/passkey.h"
#include "base/admin_device_verdict.h"
#include "base/encoding.h"
#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/core.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/identity/people.h"
#include "core/org/orgs.h"
#include "core/people/session_length.h"
#include "core/people/sso_roles.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/stepup/stepup.h"
#include "core/stepup/write_window.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/models_orgs.h"
#include "store/db/models_people.h"
#include "store/db/orgs.h"
#include "store/db/session_add.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The detail of the user.signin audit row. The member names become the JSON keys, so renaming one
// changes what is recorded; a direct owner without SSO is stored as roles ["owner"], sso false,
// session_add true.
struct SigninDetail {
  std::vector<Role> roles;
  bool sso = false;
  bool session_add = true;
};
// The JSON codec learns the members from this list, so a new field must be added here as well.
BOOST_DESCRIBE_STRUCT(SigninDetail, (), (roles, sso, session_add))

constexpr auto kTicketTTL = std::chrono::seconds(120);

// Reads the session row stored under SessionID(token); the raw token isn't the row's key. Both
// callers run ResolveSession on the same token first, which checks it together with the key and
// the org.
Result<db::Session> liveSession(Core& c, const Context& ctx, std::string_view token) {
  db::Session s;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    s = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(token)));
    return Ok();
  }));
  return s;
}

// The issuer on the row is what marks a session as signed in with SSO. Code that dereferences
// sso_issuer relies on this test; it says nothing of sso_subject, which may still be missing.
bool ssoSession(const db::Session& s) { return s.sso_issuer.has_value(); }

bool covers(const db::Session& s, std::string_view org) {
  return std::ranges::find(s.org_ids, org) != s.org_ids.end();
}

template <class T, class X>
bool contains(const std::vector<T>& v, const X& x) {
  return std::ranges::find(v, x) != v.end();
}

// The orgs where the person holds a binding and, for an SSO session, the
// orgs that trust its issuer; both by id, read in one transaction.
struct Candidates {
  std::vector<std::string> Mine;
  std::vector<std::string> Issuer;
};
Result<Candidates> sessionCandidates(Core& c, const Context& ctx, const db::Session& s) {
  Candidates out;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    out.Mine = KORVEL_TRY(db::ListPersonOrgs(ctx, tx, NamedPerson(s.user_id)));
    // Trusting the issuer makes an org a candidate and no more: a token still has to earn a role
    // there through tokenRoles. Without SSO the list stays empty.
    if (ssoSession(s)) out.Issuer = KORVEL_TRY(db::ListIssuerOrgs(ctx, tx, *s.sso_issuer));
    return Ok();
  }));
  return out;
}

// The verified claims of token when it is the session's own SSO identity.
// other is set when the token was valid but named someone else.
Result<auth::OIDCClaims> ownToken(Core& c, const Context& ctx, const NamedOrg& org,
                                  const NamedOrg& home, std::string_view token,
                                  const db::Session& s, bool* other) {
  // Both halves of the stored identity are needed for the comparison below, so a session without
  // SSO, or with an issuer but no subject, stops here before any token is verified.
  if (!s.sso_issuer || !s.sso_subject || token.empty())
    return std::unexpected(Refusef("no SSO token for this session"));
  // The session row's person, an id this system made.
  const PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", s.user_id));
  auth::OIDCClaims claims = KORVEL_TRY(verifyHomeSSO(c, ctx, org, home, token,
                                                     {.AccessToken = true, .IdentityOnly = true},
                                                     deviceAsk(ctx, user, HomeAskKind::kAdmin)));
  // Issuer and subject must both match, since a subject is unique only within its issuer: u1 at
  // one provider and u1 at another are two identities.
  if (claims.Issuer == *s.sso_issuer && claims.Subject == *s.sso_subject) return claims;
  // Reached only with a token that verified, which lets the caller tell another person's valid
  // token from a bad one.
  if (other) *other = true;
  return std::unexpected(Refusef("the token is for another identity than this session's"));
}

// The roles org's sign-in rules give the token of claims, each once in rule
// order; none when they give none or the token isn't that identity's.
std::vector<Role> tokenRoles(Core& c, const Context& ctx, std::string_view org,
                             const std::optional<OrgID>& home, const auth::OIDCClaims& claims,
                             std::string_view token) {
  std::vector<Role> roles;
  if (!c.Access.OIDC) return roles;
  // ownToken confirmed who the token names; this second verification is made for org itself, to
  // get the rules that org matches to it. A failure counts as no roles, not as an error.
  Result<auth::OIDCClaims> r = c.Access.OIDC->Verify(ctx, org, token, {.AccessToken = true});
  if (!r || r->Issuer != claims.Issuer || r->Subject != claims.Subject) return roles;
  // A rule tied to a home org counts only for a person of that home. Rules giving viewer, admin
  // and viewer again yield viewer, admin.
  for (const auth::Rule& rule : r->Rules)
    if (rule.role && (rule.home_org.empty() || ids::TextIs(rule.home_org, home)) &&
        !contains(roles, *rule.role))
      roles.push_back(*rule.role);
  return roles;
}

// The org to add: the id `to` names, when the person holds a binding there
// or, for an SSO session, the org trusts its issuer and gives the session's
// own fresh token a role.
Result<OrgID> targetOrg(Core& c, const Context& ctx, const std::optional<OrgID>& home,
                        std::string_view to, std::string_view sso_token, const db::Session& s) {
  if (to.empty())
    return std::unexpected(Refusef("--to is required: the org to add to this session"));
  // One refusal serves an unknown handle, an org without a binding and a token that earns nothing,
  // so the reply doesn't tell these apart.
  auto none = [&] {
    return std::unexpected(Refusef("you hold no role in {:?} that this session can add", to));
  };
  std::string id(to);
  // The prefix alone decides between id and handle. An id isn't looked up here; one that names no
  // org fails later because it is in neither candidate list.
  if (!to.starts_with("org_")) {
    auto r = OrgByHandle(c, ctx, to);
    if (!r) {
      // Only "not found" turns into the common refusal; a store failure is passed on as it is.
      if (Is(r.error(), kErrNotFound)) return none();
      return std::unexpected(r.error());
    }
    id = *r;
  }
  // Compared after the handle has become an id, so naming a covered org by its handle is caught
  // too.
  if (covers(s, id)) return std::unexpected(Refusef("this session already covers {:?}", to));
  // Mine counts a binding from any source. A passkey-only session whose sole binding came from a
  // rule therefore passes here and gets its ticket, and AddSessionOrg refuses it when it reads the
  // roles.
  Candidates cand = KORVEL_TRY(sessionCandidates(c, ctx, s));
  // A candidate is an org the store holds: its id is of the form.
  if (contains(cand.Mine, id)) return ids::Known<OrgID>("org id", id);
  if (contains(cand.Issuer, id)) {
    // A failed token isn't reported as such: its error is dropped and the call ends in the common
    // refusal.
    Result<auth::OIDCClaims> claims =
        ownToken(c, ctx, NamedOrg(id), NamedOrg(home), sso_token, s, nullptr);
    if (claims && !tokenRoles(c, ctx, id, home, *claims, sso_token).empty())
      return ids::Known<OrgID>("org id", id);
  }
  return none();
}

}  // namespace

// Issuing and adding must feed in identical values in this order, or the signature won't verify.
// The length prefixes keep neighbouring fields apart: "ab" then "c" and "a" then "bc" join to the
// same text but hash differently.
Digest SessionAddChallenge(std::string_view ticket, std::span<const uint8_t> nonce,
                           std::string_view session_id, const KeyID& kid, const OrgID& org,
                           Time expires_at) {
  return LengthPrefixed("korvel/1/session-add")
      .Add(ticket)
      .Add(nonce)
      .Add(session_id)
      .Add(kid)
      .Add(org)
      .Add(FormatRFC3339(expires_at))
      .Sum();
}

Result<StepUpTicket> IssueSessionAdd(Core& c, const Context& ctx, const KeyID& kid,
                                     const OrgID& org, const SessionAddReq& req) {
  const std::string_view token = req.Token, to = req.To, sso_token = req.SSOToken,
                         args_hash = req.ArgsHash;
  SessionPrincipal p = KORVEL_TRY(ResolveSession(c, ctx, token, kid, org));
  db::Session s = KORVEL_TRY(liveSession(c, ctx, token));
  const OrgID target = KORVEL_TRY(targetOrg(c, ctx, p.HomeOrg, to, sso_token, s));
  // Ownership is asked for the target org, not for the org the caller signed in at.
  bool owner =
      KORVEL_TRY(ownerOf(c, ctx, target, KORVEL_TRY(ids::Known<PersonID>("person id", s.user_id))));
  std::string handle;
  // The handle only serves the summary text, so a failed lookup leaves it empty and the ticket is
  // still issued.
  if (auto info = ShowOrg(c, ctx, target)) handle = info->handle;

  Bytes nonce = RandomBytes(32);
  StepUpTicket t;
  t.Ticket = NewID("stu");
  // The expiry is signed as text and later read back from the row, so it is cut to whole seconds
  // and has no fraction to lose. Issued at 12:00:00.7, a ticket ends at 12:02:00, which is 119.3
  // seconds later.
  t.ExpiresAt = std::chrono::floor<std::chrono::seconds>(Clock(c) + kTicketTTL);
  t.Org = target;
  t.Verb = std::string(kSessionAddVerb);
  t.ArgsHash = std::string(args_hash);
  // Tells the client whether to send a fresh SSO token with the proof; an owner of the target
  // isn't asked for one.
  t.SSO = ssoSession(s) && !owner;
  t.Summary = fmt::format("open {} in this session", handle);
  t.Challenge = B64UrlEncode(SessionAddChallenge(t.Ticket, nonce, s.id, kid, target, t.ExpiresAt));
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // Purging and inserting share one transaction, so if the purge fails no ticket is stored.
    KORVEL_TRY(purgeStepUps(c, ctx, tx));
    return db::InsertStepUpTicket(ctx, tx,
                                  {.id = t.Ticket,
                                   .nonce = nonce,
                                   .session_id = s.id,
                                   .kid = kid.Text(),
                                   .org_id = target,
                                   .verb = t.Verb,
                                   .args_hash = t.ArgsHash,
                                   .expires_at = t.ExpiresAt});
  }));
  return t;
}

Result<OrgSession> AddSessionOrg(Core& c, const Context& ctx, const KeyID& kid, const OrgID& org,
                                 const SessionAddReq& req, const StepUpProof* proof) {
  const std::string_view token = req.Token, to = req.To, sso_token = req.SSOToken,
                         args_hash = req.ArgsHash;
  // A distinct error kind, so a caller can tell "get a ticket first" from a refusal. Nothing has
  // been read or spent yet.
  if (proof == nullptr || proof->ticket.empty())
    return Fail(Error::Wrap(kErrStepUpRequired,
                            "session add needs your passkey: ask for a ticket "
                            "(/v1/admin/auth/stepup) and send the assertion with the request"));
  // Refused before the burn, so a batch ticket presented with an item index is left in the store.
  if (proof->idx != 0) return Fail(Refusef("session add: a batch ticket never opens an org"));
  db::StepupTicket t;
  bool found = true;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    auto r = db::BurnStepUpTicket(ctx, tx, proof->ticket);
    if (!r) {
      // A missing row is noted in found and refused after the transaction, while any other store
      // error fails the call at once.
      if (Is(r.error(), store::kErrNoRows)) {
        found = false;
        return Ok();
      }
      return Fail(r.error());
    }
    t = std::move(*r);
    return Ok();
  }));
  if (!found) return Fail(Refusef("session add: unknown or already used ticket"));
  // From here on the ticket is spent whatever follows.
  std::string sid = SessionID(token);
  // The burn has removed the ticket but not its items. They are voided only when the batch belongs
  // to this session; otherwise anyone knowing a ticket id could cancel another session's items.
  if (t.verb == "batch") {
    if (t.session_id == sid)
      KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) { return voidBatch(ctx, tx, t.id); }));
    return Fail(Refusef("session add: the ticket is a batch's"));
  }
  if (t.verb != kSessionAddVerb)
    return Fail(Refusef("session add: the ticket is for another action ({})", t.verb));
  // The expiry itself is already too late: a ticket that ends at 12:02:00 is refused at exactly
  // 12:02:00.
  if (!(Clock(c) < t.expires_at)) return Fail(Refusef("session add: the ticket expired"));
  // Ties the ticket to the session, device key and arguments it was issued for. It compares plain
  // values, so it can run before the session is resolved.
  if (t.session_id != sid || t.kid != kid.Text() || t.args_hash != args_hash)
    return Fail(Refusef("session add: the ticket is another session's, device's or request's"));
  // Time has passed since the ticket was issued, so the session, its row and the target are worked
  // out afresh and not taken from the ticket.
  SessionPrincipal p = KORVEL_TRY(ResolveSession(c, ctx, token, kid, org));
  db::Session s = KORVEL_TRY(liveSession(c, ctx, token));
  const OrgID target = KORVEL_TRY(targetOrg(c, ctx, p.HomeOrg, to, sso_token, s));
  // The request names its org again and could name another one; the signature covers the ticket's
  // org, so the two must agree.
  if (t.org_id != target) return Fail(Refusef("session add: the ticket is for another org"));
  if (!c.Access.Passkeys)
    return Fail(NewError("core: the passkey store isn't built in this build"));
  // The ticket's key and org are the caller's and the target's, checked above.
  Digest ch = SessionAddChallenge(t.id, t.nonce, t.session_id, kid, target, t.expires_at);
  auto who = c.Access.Passkeys->VerifyAssertion(ctx, target, AsBytes(proof->assertion.text), ch);
  if (!who)
    return Fail(Error::Wrap(kErrRefused, fmt::format("session add: {}", who.error().text())));
  // A valid assertion proves only whose passkey signed. It must be the session's person.
  if (*who != p.UserID.Text()) return Fail(Refusef("session add: the passkey is another person's"));
  // Only a revoked device stops the addition; any other verdict goes on and is reported in the
  // answer.
  AdminDeviceVerdict dev =
      KORVEL_TRY(adminDeviceStatus(c, ctx, target, p.HomeOrg, p.Kid, p.UserID));
  if (dev == AdminDeviceVerdict::kRevoked)
    return Fail(sessionRefused(kErrDeviceRevoked,
                               deviceRevokedMsg(c, ctx, target, p.HomeOrg, p.Kid, p.UserID)));
  bool sso = ssoSession(s);
  // ssoSession vouches for the issuer, so it can be dereferenced; a missing subject is passed on
  // as empty text.
  if (sso)
    KORVEL_TRY(stepUpSSO(c, ctx, target, p.HomeOrg, p.UserID, HomeAskKind::kAdmin, proof->sso_token,
                         {.issuer = *s.sso_issuer, .subject = s.sso_subject.value_or("")}));

  OrgSession out;
  std::string reason;
  KORVEL_TRY(c.DB->InOrg(ctx, target, [&](store::Tx& tx) -> Status {
    db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, target));
    out.org = target;
    out.handle = o.handle;
    out.display_name = o.display_name;
    auto bindings = KORVEL_TRY(db::UserRoles(ctx, tx, {.org_id = target, .user_id = p.UserID}));
    for (const auto& b : bindings) {
      // A passkey-only session counts direct bindings alone.
      if (!sso && b.source != "direct") continue;
      if (!contains(out.roles, b.role)) out.roles.push_back(b.role);
    }
    // Leaves with nothing written; the empty roles are turned into a refusal after the
    // transaction.
    if (out.roles.empty()) return Ok();
    SettingsMap m = KORVEL_TRY(settingsBytes(ctx, tx));
    // A session with SSO carries what the reason asks for.
    if (std::string why = ssoReason(bindings, m, p.HomeOrg, target); !why.empty() && !sso) {
      reason = std::move(why);
      return Ok();  // nothing written
    }
    Audit(ctx, tx, "user:" + p.UserID.Text(), "user.signin", kid,
          SigninDetail{.roles = out.roles, .sso = sso, .session_add = true});
    return Ok();
  }));
  if (out.roles.empty())
    return Fail(Refusef("you hold no role in {:?} that this session can add", to));
  if (!reason.empty())
    return Fail(Refusef("{} needs your organization's SSO ({}): sign in again with SSO", out.handle,
                        reason));
  int64_t n = 0;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // The append is conditional, so n tells whether the session could still take the org. It
    // covers a session revoked while the checks above were running.
    n = KORVEL_TRY(db::AppendSessionOrg(ctx, tx, {.id = s.id, .org_id = target}));
    return Ok();
  }));
  if (n != 1) return Fail(sessionRefused(kErrSessionRevoked, "the session was ended or revoked"));
  // Reached only when the org was appended, so a refusal above leaves the session's write window
  // as it was.
  KORVEL_TRY(notePasskey(c, ctx, token, proof->assertion.text));
  out.admin_device =
      Text(KORVEL_TRY(adminDeviceStatus(c, ctx, target, p.HomeOrg, p.Kid, p.UserID)));
  return out;
}

// The order decides. A direct owner is let through even outside their home org or where
// require_sso is set; next comes the home org, and the org's own setting matters only to people at
// home there.
std::string ssoReason(const std::vector<db::UserRolesRow>& bindings, const SettingsMap& settings,
                      const std::optional<OrgID>& home, const OrgID& org) {
  // Role and source must meet in one binding: an owner role given by a rule doesn't count, nor
  // does it combine with a direct viewer binding.
  bool direct_owner = std::ranges::any_of(bindings, [](const db::UserRolesRow& b) {
    return b.role == Role::kOwner && b.source == "direct";
  });
  if (direct_owner) return "";
  // A person without a home org compares unequal to every org and so gets this reason too.
  if (home != org) return "a role outside the person's home org needs their home org's SSO";
  auto it = settings.find("require_sso");
  if (it != settings.end() && it->second == "true") return "the org requires SSO";
  return "";
}

// Works in three steps: roles the token earns at orgs trusting the issuer, then one merged list of
// candidate orgs, then a transaction per org for its names, bindings and settings.
Result<OthersView> others(Core& c, const Context& ctx, const std::optional<OrgID>& home,
                          std::string_view sso_token, const db::Session& s) {
  Candidates cand = KORVEL_TRY(sessionCandidates(c, ctx, s));
  bool sso = ssoSession(s);
  OthersView out;
  std::map<std::string, std::vector<Role>> from_token;
  if (sso && !sso_token.empty()) {
    bool other = false;
    Result<auth::OIDCClaims> claims = ownToken(c, ctx, NamedOrg(), home, sso_token, s, &other);
    // Only a valid token of someone else is an error. One that fails to verify leaves RulesChecked
    // false, and the list is built from stored bindings.
    if (other)
      return std::unexpected(
          Refusef("me show SSO: the token is for another identity than this session's"));
    if (claims) {
      out.RulesChecked = true;
      for (const std::string& org : cand.Issuer)
        if (!covers(s, org)) from_token[org] = tokenRoles(c, ctx, org, home, *claims, sso_token);
    }
  }
  std::vector<std::string> ids = cand.Mine;
  ids.insert(ids.end(), cand.Issuer.begin(), cand.Issuer.end());
  // unique drops only neighbouring duplicates, so the sort must come first: a, c from Mine and b,
  // c from Issuer become a, b, c.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& org : ids) {
    if (covers(s, org)) continue;
    // The starting values hold for an org reached by a rule with a passkey alone; a direct binding
    // or an SSO reason changes them below.
    OtherOrg o{.org = org, .via = "rule", .need = "passkey"};
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      db::Org row = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org)));
      o.handle = row.handle;
      o.display_name = row.display_name;
      auto bindings = KORVEL_TRY(
          db::UserRoles(ctx, tx, {.org_id = tx.Org(), .user_id = NamedPerson(s.user_id)}));
      for (const db::UserRolesRow& b : bindings) {
        // Stored rule bindings count only for an SSO session whose token wasn't checked. A
        // passkey-only session can't use them, and after a check the token's own roles replace
        // them, so a role the rules no longer give isn't shown.
        if (b.source == "direct")
          o.via = "direct";
        else if (!sso || out.RulesChecked)
          continue;
        if (!contains(o.roles, Text(b.role))) o.roles.push_back(Text(b.role));
      }
      if (auto it = from_token.find(org); it != from_token.end())
        for (Role r : it->second)
          if (!contains(o.roles, Text(r))) o.roles.push_back(Text(r));
      if (o.roles.empty()) return Ok();
      SettingsMap m = KORVEL_TRY(settingsBytes(ctx, tx));
      // The orgs are the person's rows', the home the session's person's.
      std::string reason =
          ssoReason(bindings, m, home, KORVEL_TRY(ids::Known<OrgID>("org id", org)));
      // An SSO session already carries what the reason asks for, so its need stays "passkey".
      if (!reason.empty() && !sso) {
        o.need = "sso";
        o.why = std::move(reason);
      }
      return Ok();
    }));
    // An org can be a candidate and still give nothing, such as one that trusts the issuer but has
    // no rule matching the token.
    if (o.roles.empty()) continue;
    std::ranges::sort(o.roles);
    out.Orgs.push_back(std::move(o));
  }
  return out;
}

}  // namespace korvel::core
