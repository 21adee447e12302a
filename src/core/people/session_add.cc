/*
 * Opens one more org in an already signed-in session, on the strength of a passkey assertion over
 * a single-use ticket. IssueSessionAdd picks the target org, stores a ticket row and returns the
 * challenge to sign; AddSessionOrg burns that row, rebuilds the same challenge from it, checks
 * passkey, device and roles, and appends the org to the session. The two calls share only the
 * ticket row, so a ticket must be issued first, and a refusal after the burn costs the caller a
 * new one. Sessions that carry an SSO issuer are turned away in both.
 */
#include "core/people/session_add.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <vector>

#include "auth/passkey.h"
#include "base/encoding.h"
#include "base/random.h"
#include "core/audit.h"
#include "core/core.h"
#include "core/errors.h"
#include "core/org/orgs.h"
#include "core/people/people.h"
#include "core/people/session_length.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/core_session_add.h"
#include "store/db/models_orgs.h"
#include "store/db/models_people.h"
#include "store/db/orgs.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

struct SigninDetail {
  std::vector<std::string> roles;
  bool sso = false;
  bool session_add = true;
};
// Reflection sees just the members listed here, so a field added to the struct has to be added to
// this list too.
BOOST_DESCRIBE_STRUCT(SigninDetail, (), (roles, sso, session_add))

constexpr auto kTicketTTL = std::chrono::seconds(120);

// Reads the row only and judges neither revocation nor expiry; both callers run ResolveSession
// first for that. A missing row comes back as an error.
Result<db::Session> liveSession(Core& c, const Context& ctx, std::string_view token) {
  db::Session s;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    s = KORVEL_TRY(db::Do(ctx, tx, db::GetSession, SessionID(token)));
    return Ok();
  }));
  return s;
}

// The org to add: the id `to` names, when the person holds a binding there.
// Orgs reached only through an SSO issuer's rules aren't added by this build.
Result<std::string> targetOrg(Core& c, const Context& ctx, std::string_view to,
                              const db::Session& s) {
  if (to.empty())
    return std::unexpected(Refusef("--to is required: the org to add to this session"));
  // An unknown handle and an org the person has no binding in get the same words, so the answer
  // doesn't tell one from the other.
  auto none = [&] {
    return std::unexpected(Refusef("you hold no role in {:?} that this session can add", to));
  };
  std::string id(to);
  // Text that starts with "org_" is taken as an id without a lookup, and the membership list below
  // decides whether it counts. Anything else, say "acme", is resolved as a handle first.
  if (!to.starts_with("org_")) {
    auto r = OrgByHandle(c, ctx, to);
    if (!r) {
      if (Is(r.error(), kErrNotFound)) return none();
      return std::unexpected(r.error());
    }
    id = *r;
  }
  // Compared by id, after the handle is resolved, so naming a covered org either way is caught.
  if (std::ranges::find(s.org_ids, id) != s.org_ids.end())
    return std::unexpected(Refusef("this session already covers {:?}", to));
  std::vector<std::string> mine;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    mine = KORVEL_TRY(db::Do(ctx, tx, db::ListPersonOrgs, s.user_id));
    return Ok();
  }));
  if (std::ranges::find(mine, id) != mine.end()) return id;
  return none();
}

}  // namespace

// Issue and redemption must get the same digest from the same inputs, so the fields, their order
// and the time format can't change on one side alone. Tickets already issued stop verifying when
// any of them changes.
Digest SessionAddChallenge(std::string_view ticket, std::span<const uint8_t> nonce,
                           std::string_view session_id, std::string_view kid, std::string_view org,
                           Time expires_at) {
  // Each field goes in with its length, so "ab" then "c" can't hash like "a" then "bc". The
  // leading label keeps this digest apart from those made for other purposes.
  return LengthPrefixed("korvel/1/session-add")
      .Add(ticket)
      .Add(nonce)
      .Add(session_id)
      .Add(kid)
      .Add(org)
      .Add(FormatRFC3339(expires_at))
      .Sum();
}

// Here `org` is an org the session already covers and `to` the one to add. The challenge itself
// isn't stored, only the values it is made from.
Result<StepUpTicket> IssueSessionAdd(Core& c, const Context& ctx, std::string_view token,
                                     std::string_view kid, std::string_view org,
                                     std::string_view to, std::string_view /*sso_token*/,
                                     std::string_view args_hash) {
  // Only a refusal matters here, so the principal is dropped. The call also moves last_seen, so
  // asking for a ticket counts as activity.
  KORVEL_TRY(ResolveSession(c, ctx, token, kid, org));
  db::Session s = KORVEL_TRY(liveSession(c, ctx, token));
  if (s.sso_issuer.has_value())
    return std::unexpected(
        NewError("core: session add for an SSO session isn't in this build yet"));
  std::string target = KORVEL_TRY(targetOrg(c, ctx, to, s));
  std::string handle;
  // The handle is for the summary alone; the challenge and the row bind the org's id, so a failed
  // lookup doesn't stop the issue.
  if (auto info = ShowOrg(c, ctx, target)) handle = info->handle;

  Bytes nonce = RandomBytes(32);
  StepUpTicket t;
  t.Ticket = NewID("stu");
  // Cut to whole seconds so that the hashed time doesn't hang on fractions surviving the store. A
  // ticket asked for at 12:00:00.750 ends at 12:02:00, not 12:02:00.750.
  t.ExpiresAt = std::chrono::floor<std::chrono::seconds>(Clock(c) + kTicketTTL);
  t.Org = target;
  t.Verb = std::string(kSessionAddVerb);
  t.ArgsHash = std::string(args_hash);
  t.Summary = fmt::format("open {} in this session", handle);
  t.Challenge = B64UrlEncode(SessionAddChallenge(t.Ticket, nonce, s.id, kid, target, t.ExpiresAt));
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::Do(ctx, tx, db::PurgeStepUpTickets, Clock(c)));
    // Every input of the challenge is in this row, which lets AddSessionOrg rebuild it without
    // trusting the request. The verb and args_hash are kept to be compared there.
    return db::Do(ctx, tx, db::InsertStepUpTicket,
                  {.id = t.Ticket,
                   .nonce = nonce,
                   .session_id = s.id,
                   .kid = std::string(kid),
                   .org_id = target,
                   .verb = t.Verb,
                   .args_hash = t.ArgsHash,
                   .expires_at = t.ExpiresAt});
  }));
  return t;
}

Result<OrgSession> AddSessionOrg(Core& c, const Context& ctx, std::string_view token,
                                 std::string_view kid, std::string_view org, std::string_view to,
                                 std::string_view /*sso_token*/, std::string_view args_hash,
                                 const StepUpProof* proof) {
  // This and the batch check come before the burn, so a request refused by them leaves its ticket
  // usable.
  if (proof == nullptr || proof->Ticket.empty())
    return Fail(Error::Wrap(kErrStepUpRequired,
                            "session add needs your passkey: ask for a ticket "
                            "(/v1/admin/auth/stepup) and send the assertion with the request"));
  if (proof->BatchIndex != 0)
    return Fail(Refusef("session add: a batch ticket never opens an org"));
  db::StepupTicket t;
  bool found = true;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // Reading and spending the ticket are one statement, so two requests can't both get the row.
    // No row means unknown or already spent; it is noted in `found` and refused after the
    // transaction.
    auto r = db::Do(ctx, tx, db::BurnStepUpTicket, proof->Ticket);
    if (!r) {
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
  if (t.verb == "batch") {
    if (t.session_id == sid) return Fail(NewError("core: voidBatch isn't in this build yet"));
    return Fail(Refusef("session add: the ticket is a batch's"));
  }
  if (t.verb != kSessionAddVerb)
    return Fail(Refusef("session add: the ticket is for another action ({})", t.verb));
  // The end itself is already too late: a ticket that expires at 12:02:00 is refused at 12:02:00
  // sharp.
  if (!(Clock(c) < t.expires_at)) return Fail(Refusef("session add: the ticket expired"));
  if (t.session_id != sid || t.kid != kid || t.args_hash != args_hash)
    return Fail(Refusef("session add: the ticket is another session's, device's or request's"));
  // Resolved again because the session, its roles or its device may have changed since the ticket
  // was issued.
  SessionPrincipal p = KORVEL_TRY(ResolveSession(c, ctx, token, kid, org));
  db::Session s = KORVEL_TRY(liveSession(c, ctx, token));
  if (s.sso_issuer.has_value())
    return Fail(NewError("core: session add for an SSO session isn't in this build yet"));
  // Worked out afresh from `to` and compared by id, so the ticket may be asked for by handle and
  // redeemed by id. A binding lost in between is refused here.
  std::string target = KORVEL_TRY(targetOrg(c, ctx, to, s));
  if (t.org_id != target) return Fail(Refusef("session add: the ticket is for another org"));
  if (!c.Access.Passkeys) return Fail(NewError("core: the passkey store isn't in this build yet"));
  Digest ch = SessionAddChallenge(t.id, t.nonce, t.session_id, t.kid, t.org_id, t.expires_at);
  auto who = c.Access.Passkeys->VerifyAssertion(ctx, target, AsBytes(proof->Assertion), ch);
  if (!who)
    return Fail(Error::Wrap(kErrRefused, fmt::format("session add: {}", who.error().text())));
  // A valid assertion proves some person's passkey; it has to be the one the session belongs to.
  if (*who != p.UserID) return Fail(Refusef("session add: the passkey is another person's"));
  // Only "revoked" stops the add. A pending or missing approval goes through and is reported in
  // admin_device at the end.
  std::string dev = KORVEL_TRY(adminDeviceStatus(c, ctx, target, p.HomeOrg, kid, p.UserID));
  if (dev == "revoked")
    return Fail(sessionRefused(kErrDeviceRevoked,
                               deviceRevokedMsg(c, ctx, target, p.HomeOrg, kid, p.UserID)));

  OrgSession out;
  std::string reason;
  KORVEL_TRY(c.DB->InOrg(ctx, target, [&](store::Tx& tx) -> Status {
    db::Org o = KORVEL_TRY(db::Do(ctx, tx, db::GetOrg, target));
    out.org = target;
    out.handle = o.handle;
    out.display_name = o.display_name;
    auto bindings =
        KORVEL_TRY(db::Do(ctx, tx, db::UserRoles, {.org_id = target, .user_id = p.UserID}));
    bool owner = false;
    for (const auto& b : bindings) {
      // A passkey-only session counts direct bindings alone.
      if (b.source != "direct") continue;
      if (b.role == "owner") owner = true;
      if (std::ranges::find(out.roles, b.role) == out.roles.end()) out.roles.push_back(b.role);
    }
    // Refusals inside this transaction only leave their mark in `out` and `reason`; the checks
    // after it turn them into errors.
    if (out.roles.empty()) return Ok();
    SettingsMap m = KORVEL_TRY(settingsBytes(ctx, tx));
    // A direct owner skips both SSO rules, so an Owner gets in where require_sso is "true" and an
    // Admin doesn't. A person without a home org counts as outside every org.
    if (!owner) {
      if (target != p.HomeOrg)
        reason = "a role outside the person's home org needs their home org's SSO";
      else if (auto it = m.find("require_sso"); it != m.end() && it->second == "true")
        reason = "the org requires SSO";
    }
    if (!reason.empty()) return Ok();  // a passkey-only session: nothing written
    Audit(ctx, tx, "user:" + p.UserID, "user.signin", kid,
          SigninDetail{.roles = out.roles, .sso = false, .session_add = true});
    return Ok();
  }));
  if (out.roles.empty())
    return Fail(Refusef("you hold no role in {:?} that this session can add", to));
  if (!reason.empty())
    return Fail(Refusef("{} needs your organization's SSO ({}): sign in again with SSO", out.handle,
                        reason));
  int64_t n = 0;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // The count is the test: one row changed means the org was added, anything else that the
    // session ended after it was resolved above.
    n = KORVEL_TRY(db::Do(ctx, tx, db::AppendSessionOrg, {.id = s.id, .org_id = target}));
    return Ok();
  }));
  if (n != 1) return Fail(sessionRefused(kErrSessionRevoked, "the session was ended or revoked"));
  out.admin_device = KORVEL_TRY(adminDeviceStatus(c, ctx, target, p.HomeOrg, kid, p.UserID));
  return out;
}

}  // namespace korvel::core
