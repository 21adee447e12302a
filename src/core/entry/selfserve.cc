/*
 * Lets someone without an invite found an org and become its first Owner. SelfServeSignup checks
 * the request and its passkey, counts the client's address, creates the org as pending under a
 * daily cap, and then runs the ordinary Signup with an Owner invite it has just made. Once the org
 * exists, a failure's answer still carries the org's id. If the founder's computer is already
 * approved, openSession adds a session to the answer, and selfServeRegister files the org's
 * registration when the request asked for it; a filing that fails is reported in the answer
 * without failing the sign-up.
 */
#include "core/entry/selfserve.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <utility>

#include "auth/approval.h"
#include "auth/passkey.h"
#include "base/admin_device_verdict.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/random.h"
#include "core/core.h"
#include "core/entry/invites.h"
#include "core/identity/join_checks.h"
#include "core/org/create.h"
#include "core/org/text.h"
#include "core/people/legal.h"
#include "core/people/session_length.h"
#include "core/registry/statements.h"
#include "core/service/audit.h"
#include "core/stepup/selfserve_limits.h"
#include "protocol/display_name.h"
#include "protocol/join.h"
#include "protocol/verify.h"
#include "registry/rules.h"
#include "store/db/access.h"
#include "store/db/selfserve.h"
#include "store/db/users.h"
#include "store/db/xact_lock.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

constexpr std::string_view kActor = "system:self-serve";
// The daily gates exclude each other only while they lock this same name.
constexpr std::string_view kDailyLock = "self-serve-daily";
constexpr Duration kDefaultSessionTTL = std::chrono::hours(16);

// One wording for a handle the rules refuse and for one another org holds, so the answer doesn't
// tell which it was.
const Error& handleTaken() {
  static const Error e = Refusef("that org handle isn't available: choose another");
  return e;
}

// One letter or digit, then 1 to 62 more characters, which gives the 2 to 63 of the refusal text:
// "a" fails and "a1" passes.
bool identForm(std::string_view ident) {
  static const std::regex re("^[a-z0-9][a-z0-9._-]{1,62}$");
  return std::regex_match(ident.begin(), ident.end(), re);
}

// The first Owner's session:
// opened once the first Owner's computer stands
// approved; its first guarded write asks for a passkey (passkey_at epoch).
Status openSession(Core& c, const Context& ctx, std::string_view org, std::string_view user,
                   std::string_view kid, SignupResp& answer) {
  // The row is keyed by SessionID(token), and the token itself leaves only through the answer.
  std::string token = B64UrlEncode(RandomBytes(32));
  Time now = Clock(c);
  // A session length that is zero or negative counts as unset and gives the 16-hour default.
  Duration ttl = c.Access.SessionTTL > Duration{0} ? c.Access.SessionTTL : kDefaultSessionTTL;
  db::InsertSessionParams row{
      .id = SessionID(token),
      .user_id = std::string(user),
      .org_ids = {std::string(org)},
      .kid = std::string(kid),
      .amr = {"hwk", "user-verified"},
      .expires_at = std::chrono::floor<std::chrono::microseconds>(now + ttl),
      .last_seen = now,
      .passkey_at = Time{}};
  KORVEL_TRY(c.DB->Unscoped(
      ctx, [&](store::Tx& tx) -> Status { return db::InsertSession(ctx, tx, row); }));
  // The audit entry goes in a second transaction, scoped to the org. It names both roles, so the
  // caller has to bind Tech before calling this.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    boost::json::object d{{"roles", boost::json::array{"owner", "tech"}},
                          {"sso", false},
                          {"amr", boost::json::array{"hwk", "user-verified"}},
                          {"via", "self-serve sign-up"}};
    AuditJSON(ctx, tx, "user:" + std::string(user), "user.signin", kid, boost::json::serialize(d));
    return Ok();
  }));
  // Filled in last: if either transaction fails, the caller gets an error and no token.
  answer.session = std::move(token);
  answer.expires_at = row.expires_at;
  return Ok();
}

}  // namespace

// The key under which sign-ups are counted. IPv4 counts by the whole address; IPv6 by its /64,
// since one subscriber commonly holds that whole range and could otherwise use a new address each
// time. An address that can't be read gives an empty key, which the caller refuses.
std::string addrKey(std::string_view addr) {
  std::optional<IPAddr> a = selfServeAddr(addr);
  if (!a) return "";
  if (a->Is4()) return a->String();
  return IPPrefix(*a, 64).Masked().String();
}

bool selfServeHandleOK(const Core& c, std::string_view handle) {
  if (!registry::ValidHandle(handle) || registry::ReservedHandle(handle)) return false;
  // The whole prefix is refused, so "korvel-team" fails as "korvel" does.
  if (handle.starts_with("korvel")) return false;
  if (!c.SplashOrg.empty() && handle == c.SplashOrg) return false;
  if (!c.EdgeOrg.empty() && handle == c.EdgeOrg) return false;
  return true;
}

std::function<Status(const Context&, store::Tx&)> selfServeDailyGate(int64_t daily_cap) {
  return [daily_cap](const Context& ctx, store::Tx& tx) -> Status {
    // The lock comes before the count. Without it, two sign-ups running together could both read
    // 99 under a cap of 100 and both pass. At 100 the gate refuses, and a cap of 0 refuses every
    // org.
    KORVEL_TRY(db::XactLock(ctx, tx, std::string(kDailyLock)));
    int64_t made = KORVEL_TRY(db::CountOrgHandlesLastDay(ctx, tx));
    if (made >= daily_cap) return Fail(Refusef("too many new orgs today: try again later"));
    return Ok();
  };
}

// Reports failure in the result's error field, not as a Status. If filing fails there is only an
// error; if only the audit entry fails, the filed request is returned along with the error.
selfServeFiling selfServeRegister(Core& c, const Context& ctx, const OrgID& org,
                                  const PersonID& user, const KeyID& kid) {
  std::string actor = "user:" + user.Text();
  auto filed = RegisterOrg(c, ctx, org, actor);
  if (!filed) return {.error = filed.error().text()};
  selfServeFiling out{.request = std::move(*filed)};
  Status audited = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    boost::json::object d{{"approval", out.request->approval.id},
                          {"kid", kid},
                          {"step_up", "the self-serve sign-up's passkey registration"}};
    AuditJSON(ctx, tx, actor, "org.register", org, boost::json::serialize(d));
    return Ok();
  });
  if (!audited) out.error = audited.error().text();
  return out;
}

Answered<SignupResp> SelfServeSignup(Core& c, const Context& ctx, const protocol::Verified& req,
                                     std::string_view client_addr, const SignupReq& body) {
  Answered<SignupResp> out;
  // Moves out away, answer included, so it may only be used as the function's return value. What
  // the answer holds by then, such as the org's id, goes with the error.
  auto failed = [&](Error e) {
    out.err = Fail(std::move(e));
    return std::move(out);
  };
  // The configuration, the request's shape and its names.
  const SelfServe* cfg = c.Access.SelfServe.get();
  if (!cfg) return failed(Refusef("self-serve sign-up is off on this instance"));
  if (!body.new_org || !body.invite.empty())
    return failed(Refusef("a self-serve sign-up names a new org and no invite"));
  const protocol::NewOrgReq& no = *body.new_org;
  std::vector<protocol::Acceptance> accepted =
      body.accepted.value_or(std::vector<protocol::Acceptance>{});
  if (Status st = checkSignupAccepted(c, accepted, body.ts); !st) return failed(st.error());
  if (!selfServeHandleOK(c, no.handle)) return failed(handleTaken());
  // An empty display name is allowed and skips the check, while the person's own name below is
  // required, also after trimming.
  if (!no.display_name.empty())
    if (Status st = protocol::ValidDisplayName(NFC(no.display_name), false); !st)
      return failed(Refusef("the org's name: {}", st.error().text()));
  std::string name = NFC(trimSpace(no.name));
  if (name.empty() || !protocol::ValidDisplayName(name, false))
    return failed(Refusef("your name is required (a display name)"));
  if (!identForm(no.ident))
    return failed(
        Refusef("your identifier is 2-63 lowercase letters, digits, dots, dashes or underscores"));

  // The passkey registration, over the nonce or the registration
  // challenge that binds the new org's names.
  std::string kid = req.Key.Kid();
  Bytes challenge;
  std::optional<Bytes> replacement;
  // With registration asked for, the passkey signs a challenge that covers the org's handle, its
  // display name and the device's key id, so that one ceremony also serves as the step-up that
  // selfServeRegister records. replacement hands this challenge on to Signup and stays empty in
  // the plain case.
  if (no.register_) {
    Digest d = protocol::NewOrgRegisterChallenge(body.nonce, c.ControllerID, no.handle,
                                                 no.display_name, kid);
    challenge = Bytes(d.begin(), d.end());
    replacement = challenge;
  } else {
    auto ch = auth::RequestChallenge(body.nonce);
    if (!ch) return failed(ch.error());
    challenge = std::move(*ch);
  }
  // Comes before the address count and the org's creation, so a registration that doesn't verify
  // uses up no allowance and leaves no org behind.
  auto verified = auth::VerifyRegistration(c.Access.RP.id, c.Access.RP.origins,
                                           AsBytes(body.registration.text), challenge);
  if (!verified) return failed(Refusef("the passkey registration: {}", verified.error().text()));

  // The per-address count, under the operator's levers.
  std::string key = addrKey(client_addr);
  if (key.empty()) return failed(Refusef("no client address"));
  // A key that isn't empty means the address was read, so the dereference here has a value. If the
  // limits can't be read, the sign-up is refused rather than let through uncounted; the cause goes
  // to the log and the client gets a general text.
  auto lever = selfServeRule(c, ctx, *selfServeAddr(client_addr), selfServePerIPDay(cfg));
  if (!lever) {
    LogRecord("ERROR", "core: self-serve: the sign-up limits couldn't be read",
              {{"err", lever.error().text()}});
    return failed(Refusef("sign-up is unavailable just now: try again later"));
  }
  // An exempt address skips Take and so uses up no count. A cap of 0 or less refuses without
  // calling Take.
  if (!lever->exempt && !(lever->cap > 0 && c.selfServe().Take(key, Clock(c), lever->cap)))
    return failed(Refusef("too many sign-ups from this address today: try again later"));

  // The org, pending, under the instance's daily cap.
  auto made = CreateOrg(c, ctx,
                        CreateOrgReq{.handle = no.handle,
                                     .display_name = no.display_name,
                                     .Actor = std::string(kActor),
                                     .Pending = true,
                                     .Gate = selfServeDailyGate(selfServePerDay(cfg))});
  if (!made) {
    // The handle passed the rules above, yet the store can still find it in use; that conflict
    // gets the same wording as a refused handle.
    if (Is(made.error(), kErrConflict)) return failed(handleTaken());
    return failed(made.error());
  }
  const std::string org = made->id;
  out.answer.org = org;
  Status noted = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    boost::json::object d{{"ip", client_addr}, {"kid", kid}};
    AuditJSON(ctx, tx, kActor, "org.self-serve", org, boost::json::serialize(d));
    return Ok();
  });
  if (!noted) return failed(noted.error());

  // The person, as the org's first Owner through the invite sign-up; the
  // store just made the org.
  Result<OrgID> org_id = ids::Known<OrgID>("org id", org);
  if (!org_id) return failed(org_id.error());
  auto invite = createInvite(c, ctx, std::nullopt,
                             {.Org = *org_id,
                              .Role = Role::kOwner,
                              .Name = name,
                              .Handle = no.ident,
                              .Actor = std::string(kActor)});
  if (!invite) return failed(invite.error());
  // Turns the request into an ordinary invite sign-up: the new code goes in and new_org comes out.
  // The acceptances checked above move from the request's field to Accepted.
  SignupReq again = body;
  again.org = org;
  again.invite = invite->Code;
  again.new_org.reset();
  again.accepted.reset();
  again.Accepted = std::move(accepted);
  again.Challenge = replacement;
  Answered<SignupResp> signed_up = Signup(c, ctx, req, again);
  // Signup's answer is kept even when it failed. It overwrites the whole answer, so the org's id
  // has to be set again.
  out.answer = std::move(signed_up.answer);
  out.answer.org = org;
  if (!signed_up.err) {
    out.err = std::move(signed_up.err);
    return out;
  }

  // A first Owner bound at once with this computer as their admin
  // device is also the org's Tech, and signs in when the device stands.
  SignupResp& a = out.answer;
  // These outcomes are successes too: the sign-up stands, but without the Tech role or a session.
  if (a.pending || !a.owner || a.admin_device != kid) return out;
  Status tech = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::InsertRoleBinding(
        ctx, tx, {.org_id = *org_id, .user_id = a.user, .role = Role::kTech, .source = "direct"}));
    boost::json::object d{{"role", "tech"},
                          {"why", "the self-serve org's first Owner (decision 373)"}};
    AuditJSON(ctx, tx, kActor, "role.bind", a.user, boost::json::serialize(d));
    return Ok();
  });
  if (!tech) return failed(tech.error());
  // The person the sign-up made, and the device key it stored.
  Result<PersonID> user = ids::Known<PersonID>("person id", a.user);
  if (!user) return failed(user.error());
  Result<KeyID> device = ids::Known<KeyID>("key id", kid);
  if (!device) return failed(device.error());
  auto status = adminDeviceStatus(c, ctx, NamedOrg(org), std::nullopt, *device, *user);
  if (!status) return failed(status.error());
  // A computer not yet approved ends the sign-up here without an error; the Tech role stays bound,
  // and no session or registration follows.
  if (*status != AdminDeviceVerdict::kApproved) return out;
  if (Status st = openSession(c, ctx, org, a.user, kid, a); !st) return failed(st.error());
  if (no.register_) {
    // The org this sign-up just made.
    Result<OrgID> made = ids::Known<OrgID>("org id", org);
    selfServeFiling filing = made ? selfServeRegister(c, ctx, *made, *user, *device)
                                  : selfServeFiling{.error = made.error().text()};
    a.register_ = std::move(filing.request);
    a.register_error = std::move(filing.error);
  }
  return out;
}

}  // namespace korvel::core
