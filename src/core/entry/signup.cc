#include "core/entry/signup.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "auth/oidc.h"
#include "auth/passkey.h"
#include "base/gotext.h"
#include "base/identity_key_state.h"
#include "base/ids.h"
#include "base/random.h"
#include "core/access/join.h"
#include "core/access/owner_bind.h"
#include "core/access/same_tpm.h"
#include "core/core.h"
#include "core/entry/invites.h"
#include "core/identity/access.h"
#include "core/identity/browser.h"
#include "core/identity/join_checks.h"
#include "core/identity/people.h"
#include "core/org/settings.h"
#include "core/people/legal.h"
#include "core/people/session_length.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/codes.h"
#include "protocol/verify.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/orgs.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// Why an approving invite didn't approve the computer.
enum class Blocked { kNone, kInviter, kTPM };

// The answer's "fallback": why the computer waits for an Admin.
std::string fallbackText(bool invite_approves, bool writes, bool proven, Blocked blocked) {
  if (!invite_approves) return "The invite doesn't approve a computer, so an Admin approves it";
  if (!writes)
    return "Your role doesn't write in this org, so the invite doesn't approve the computer: an "
           "Admin approves it";
  if (!proven)
    return "This computer's Korvel service didn't prove its key in the join, so an Admin approves "
           "it";
  if (blocked == Blocked::kInviter)
    return "The person who invited you no longer holds Admin or Owner here, so an Admin approves "
           "this computer";
  if (blocked == Blocked::kTPM)
    return "This org requires a TPM proof to approve a computer at the join and this one couldn't "
           "give it, so an Admin approves it";
  return "This computer couldn't be approved at the join, so an Admin approves it";
}

// A unique-index clash on the person's identifier: another sign-up got it
// first.
bool identClash(const Error& err) {
  const store::PgError* pg = As<store::PgError>(err);
  return pg && pg->sqlstate == "23505" && pg->constraint == "users_ident";
}

Error identTakenError(std::string_view ident) {
  return Error::Wrap(kErrConflict, fmt::format("the identifier {} is taken", Quote(ident)));
}

boost::json::value factsValue(const PasskeyFacts& f) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(PasskeyFactsJSON(f), ec);
  return ec ? boost::json::value(boost::json::object{}) : v;
}

}  // namespace

void inviteSession(Core& c, const Context& ctx, const protocol::Verified& req, SignupResp& answer,
                   const auth::OIDCClaims* claims, const SignupReq& body) {
  std::vector<std::string> candidates{body.org};
  if (claims) {
    Status read = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      auto orgs = KORVEL_TRY(db::ListIssuerOrgs(ctx, tx, claims->Issuer));
      candidates.insert(candidates.end(), orgs.begin(), orgs.end());
      return Ok();
    });
    if (!read) return;
  }
  std::ranges::sort(candidates);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::string extra = boost::json::serialize(boost::json::object{
      {"amr", boost::json::array{"hwk", "user-verified"}}, {"via", "invite sign-up"}});
  std::string id_token = body.sso ? body.sso->id_token : "";
  std::string kid = req.Key.Kid();
  // The person the sign-up made, the org whose invite it took (their home)
  // and the request's key.
  Result<PersonID> user = ids::Known<PersonID>("person id", answer.user);
  Result<OrgID> home = ids::Known<OrgID>("org id", body.org);
  Result<KeyID> key = ids::Known<KeyID>("key id", kid);
  if (!user || !home || !key) return;
  auto opened =
      sessionOrgs(c, ctx, *user, *home, *key, candidates, claims, id_token, body.nonce, extra);
  if (!opened || opened->orgs.empty()) return;

  std::string token = B64UrlEncode(RandomBytes(32));
  Time now = Clock(c);
  Duration ttl = sessionTTL(c);
  db::InsertSessionParams row{
      .id = SessionID(token),
      .user_id = answer.user,
      .kid = kid,
      .amr = {"hwk", "user-verified"},
      .expires_at = std::chrono::floor<std::chrono::microseconds>(now + ttl),
      .last_seen = now,
      .passkey_at = Time{}};
  for (const OrgSession& o : opened->orgs) row.org_ids.push_back(o.org);
  if (claims) {
    row.sso_issuer = claims->Issuer;
    row.sso_subject = claims->Subject;
    row.sso_at = now;
  }
  Status written =
      c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status { return db::InsertSession(ctx, tx, row); });
  if (!written) return;
  answer.session = std::move(token);
  answer.expires_at = row.expires_at;
}

Answered<SignupResp> Signup(Core& c, const Context& request_ctx, const protocol::Verified& req,
                            const SignupReq& body) {
  Answered<SignupResp> out;
  SignupResp& answer = out.answer;
  auto failed = [&](Error e) {
    out.err = Fail(std::move(e));
    return std::move(out);
  };
#define SIGNUP_TRY(expr)                                         \
  ({                                                             \
    auto&& signup_r_ = (expr);                                   \
    if (!signup_r_) return failed(std::move(signup_r_).error()); \
    std::move(*signup_r_);                                       \
  })

  // Before any transaction: nothing here touches the invite.
  Context ctx = withSignedOrigin(c, request_ctx, body.registration.text);
  if (body.new_org)
    return failed(
        Refusef("a new org is made by self-serve sign-up (SelfServeSignup), not with an invite"));
  if (body.accepted)
    return failed(Refusef(
        "accepted is for a self-serve sign-up: an invite joins an org that has already accepted"));
  const std::string& org = body.org;
  // The invite's org as the request names it: the checks before the
  // transaction answer a text not of its form as they answer it.
  const NamedOrg invite_org(org);
  std::string id_token = body.sso ? body.sso->id_token : "";
  std::optional<auth::OIDCClaims> sso =
      SIGNUP_TRY(verifySSO(c, ctx, invite_org, NamedOrg(), id_token, nullptr, body.nonce));
  const auth::OIDCClaims* claims = sso ? &*sso : nullptr;
  Bytes challenge = SIGNUP_TRY(joinChallenge(c, req, claims, body));
  auto verified = auth::VerifyRegistration(c.Access.RP.id, c.Access.RP.origins,
                                           AsBytes(body.registration.text), challenge);
  if (!verified) return failed(Error::Wrap(kErrRefused, verified.error().text()));
  auth::Credential cred = std::move(*verified);
  std::string kid = req.Key.Kid();
  const std::optional<IdentityKeyKind> kind = keyKind(c, ctx, body.key_kind);
  if (kind == IdentityKeyKind::kBrowser && body.tech)
    return failed(
        Refusef("a browser can't join this computer: run korvel join on the computer instead"));
  // The request's own key, of its form.
  const KeyID signing_key = SIGNUP_TRY(ids::Known<KeyID>("key id", kid));
  if (Status st = browserEntryRefused(c, ctx, signing_key, body.key_kind, invite_org); !st)
    return failed(st.error());
  std::optional<protocol::PublicKey> machine;
  if (body.v == 2 && body.tech) machine = SIGNUP_TRY(joinMachineKey(req, body));
  auto hashed = protocol::HashCode(body.invite);
  if (!hashed) return failed(Refusef("invite: {}", hashed.error().text()));
  Bytes hash(hashed->begin(), hashed->end());
  bool elsewhere =
      SIGNUP_TRY(writesElsewhere(c, ctx, invite_org.ID(), claims, id_token, body.nonce));
  SameTPMResult tpm;
  if (machine)
    tpm = joinSameTPM(c, {.Claims = body.tech->claims.text,
                          .Challenge = challenge,
                          .Kid1 = req.Key,
                          .Kid2 = *machine,
                          .Roots = c.Access.TPMRoots,
                          .Chain = c.Access.SameTPMChain,
                          .Now = Clock(c)});
  std::string user = NewID("usr");
  answer.user = user;
  cred.UserID = user;
  cred.UserHandle = body.user_handle;

  std::string inviter;
  std::string label;
  bool add_device = false;
  Status committed = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(acceptKey(ctx, tx, req, kind));
    auto redeemed = db::RedeemInvite(
        ctx, tx, {.org_id = org, .hash = hash, .used_by = user, .expires_at = Clock(c)});
    if (!redeemed && !Is(redeemed.error(), store::kErrNoRows)) return Fail(redeemed.error());
    if (!redeemed) {
      bool revoked = KORVEL_TRY(db::InviteRevoked(ctx, tx, {.org_id = org, .hash = hash}));
      if (revoked) return Fail(Refusef("this invite was revoked: ask for a new link"));
      return Fail(Refusef("the invite is invalid, used or expired"));
    }
    const db::RedeemInviteRow& inv = *redeemed;
    inviter = inv.created_by;
    if (inv.approve_device && body.v != 2)
      return Fail(Refusef(
          "this invite approves the computer you join from: update Korvel to join with this link"));
    if (body.v == 2) {
      if (inv.user_id)
        return Fail(Refusef("an add-device invite takes today's sign-up, not a v2 join"));
      KORVEL_TRY(checkShown(*body.shown, inv));
    }
    std::string upn = inv.expect_upn.value_or("");
    if (!upn.empty()) KORVEL_TRY(checkSSOLock(upn, claims));
    if (inv.user_id) {
      add_device = true;
      AddDeviceAnswer ada;
      KORVEL_TRY(redeemAddDevice(
          c, ctx, tx,
          {.Org = org, .Kid = kid, .DeviceName = body.device_name, .DeviceOS = body.device_os},
          // The invite row's person, an id this system made.
          KORVEL_TRY(ids::Known<PersonID>("person id", *inv.user_id)), inv.created_by, cred, ada));
      answer.user = ada.User;
      answer.name = ada.Name;
      answer.ident = ada.Ident;
      answer.admin_device = ada.AdminDevice;
      if (!ada.AdminDevice.empty()) answer.admin_device_state = AdminDeviceStatus::kPending;
      return Ok();
    }
    if (!inv.role) return Fail(Refusef("the invite names no role"));
    const Role role = *inv.role;
    answer.role = Text(role);
    bool owner = role == Role::kOwner;
    if (owner && inv.approve_device)
      return Fail(
          Refusef("an Owner's computer is never approved by an invite (decisions 214, 466)"));
    db::Org row = KORVEL_TRY(db::GetOrg(ctx, tx, org));
    answer.handle = row.handle;
    SettingsMap settings = KORVEL_TRY(settingsBytes(ctx, tx));
    auto setting = [&](std::string_view key) {
      auto it = settings.find(key);
      return it == settings.end() ? std::string() : it->second;
    };
    if (owner && claims)
      return Fail(Refusef("{} (decision 460): sign up with your passkey alone",
                          "an Owner never links SSO"));
    if (setting("require_sso") == "true" && !claims && !owner)
      return Fail(
          Refusef("this org requires SSO: sign up with your organization's sign-in as well as the "
                  "passkey"));
    answer.name = inv.display_name.value_or("");
    if (answer.name.empty() && claims) answer.name = claims->Name;
    if (answer.name.empty())
      return Fail(Refusef(
          "the invite names no one: the admin sets the name in the invite (or SSO provides it)"));
    answer.ident = inv.handle.value_or("");
    if (answer.ident.empty()) answer.ident = upn;
    if (answer.ident.empty() && claims) answer.ident = ssoIdent(*claims);
    if (answer.ident.empty())
      return Fail(
          Refusef("the person needs an identifier: a handle in the invite, or an SSO "
                  "sign-in that gives an email"));
    auto taken = db::IdentTaken(ctx, tx, {.home_org = org, .lower = answer.ident});
    if (!taken) return Fail(Error::Join({taken.error(), identTakenError(answer.ident)}));
    if (*taken) return Fail(identTakenError(answer.ident));
    std::optional<std::string> email;
    if (!body.email.empty())
      email = body.email;
    else if (claims && !claims->Email.empty())
      email = claims->Email;
    Status inserted = db::InsertUser(ctx, tx,
                                     {.id = user,
                                      .display_name = answer.name,
                                      .email = email,
                                      .home_org = org,
                                      .ident = answer.ident});
    if (!inserted && identClash(inserted.error())) return Fail(identTakenError(answer.ident));
    KORVEL_TRY(inserted);
    if (claims) {
      auto holder =
          db::GetUserByIdentity(ctx, tx, {.issuer = claims->Issuer, .subject = claims->Subject});
      if (holder)
        return Fail(
            Error::Wrap(kErrConflict, "this SSO identity already belongs to another person"));
      if (!Is(holder.error(), store::kErrNoRows)) return Fail(holder.error());
      KORVEL_TRY(db::InsertUserIdentity(
          ctx, tx, {.user_id = user, .issuer = claims->Issuer, .subject = claims->Subject}));
    }
    // The id made above.
    KORVEL_TRY(insertPasskey(ctx, tx, KORVEL_TRY(ids::Known<PersonID>("person id", user)), cred,
                             body.device_name));
    bool later_owner = owner && !KORVEL_TRY(db::ListOwnerCredentials(ctx, tx, org)).empty();
    if (!later_owner)
      KORVEL_TRY(db::InsertRoleBinding(
          ctx, tx, {.org_id = org, .user_id = user, .role = role, .source = "direct"}));

    bool writes = Covers(role, Role::kRequester) || (elsewhere && !owner);
    bool proven = machine.has_value();
    bool could = inv.approve_device && writes && proven;
    Blocked blocked = Blocked::kNone;
    if (could && !tpm.OK && setting("join_require_tpm") == "true") blocked = Blocked::kTPM;
    if (could && blocked == Blocked::kNone && !KORVEL_TRY(holdsAdmin(ctx, tx, inviter)))
      blocked = Blocked::kInviter;
    bool approve = could && blocked == Blocked::kNone;
    std::string join_id = body.v == 2 ? NewID("join") : "";
    std::optional<protocol::PublicKey> register_key;
    if (role != Role::kOwner && role != Role::kRequester) register_key = machine;
    PasskeyFacts facts =
        passkeyFacts(cred.AAGUID, cred.BackupEligible, cred.BackupState, cred.AttFmt);
    JoinRecord rec{.req = &body,
                   .approve = approve,
                   .tpm_ok = tpm.OK,
                   .inviter = inviter,
                   .join_id = join_id,
                   .facts = facts,
                   .answer = &answer};
    // The sign-up made or found the person's row: the id is of its form.
    const PersonID joined = KORVEL_TRY(ids::Known<PersonID>("person id", user));
    bool approved = KORVEL_TRY(joinDevices(c, ctx, tx, req, joined, register_key, writes, rec));
    if (body.v == 2 && !owner && !approved &&
        (answer.admin_device_state == AdminDeviceStatus::kPending ||
         answer.tech_device_state == TechDeviceStatus::kPending))
      answer.fallback = fallbackText(inv.approve_device, writes, proven, blocked);
    label = body.tech ? DeviceLabel(body.tech->name) : "";
    if (label.empty()) label = DeviceLabel(body.device_name);
    if (!body.Accepted.empty())
      // The org is the transaction's and the person made here.
      KORVEL_TRY(recordSignupAcceptances(ctx, tx, KORVEL_TRY(ids::Known<OrgID>("org id", org)),
                                         KORVEL_TRY(ids::Known<PersonID>("person id", user)),
                                         signing_key, body.Accepted));

    boost::json::object d{{"role", Text(role)},       {"kid", kid},
                          {"invited_by", inviter},    {"ident", answer.ident},
                          {"sso", claims != nullptr}, {"passkey", factsValue(facts)},
                          {"via", "invite"}};
    if (body.v == 2) {
      d["v"] = 2;
      d["approve_device"] = inv.approve_device;
      d["join"] = join_id;
      if (!answer.tech_device.empty()) {
        d["tech_kid"] = answer.tech_device;
        d["same_tpm"] = tpm.OK;
        d["tpm_proven"] = tpm.OK;
        if (tpm.OK) {
          d["aik"] = tpm.AIKThumbprint;
          d["tpm_manufacturer"] = tpm.Manufacturer;
        } else {
          d["same_tpm_reason"] = tpm.Reason;
        }
      }
      if (approved) d["approved_by"] = inviter + " (at invite)";
      if (blocked == Blocked::kInviter)
        d["not_approved"] = "the inviter no longer holds Admin or Owner in this org";
      if (blocked == Blocked::kTPM)
        d["not_approved"] =
            "this org requires a TPM proof for pre-approval (join_require_tpm) and the computer "
            "gave none";
    }
    if (!upn.empty()) d["sso_lock"] = "upn";
    if (!body.Accepted.empty()) {
      boost::json::array acc;
      for (const protocol::Acceptance& a : body.Accepted) acc.emplace_back(a.doc + "@" + a.version);
      d["accepted"] = std::move(acc);
    }
    AuditJSON(ctx, tx, "user:" + user, "user.signup", user, boost::json::serialize(d));
    return Ok();
  });
  if (!committed) {
    answer = SignupResp{};
    return failed(committed.error());
  }
  if (store::IsDryRun(ctx) || add_device) return out;

  if (FindEnum<Role>(answer.role) != Role::kOwner) {
    inviteSession(c, ctx, req, answer, claims, body);
    // The sign-up's transaction took the org.
    if (std::optional<OrgID> joined = OrgID::Parse(org))
      joinAlert(c, ctx, *joined, answer, label, machine && tpm.OK, inviter);
    return out;
  }
  // The person the sign-up made, the org whose invite it took and the
  // request's key.
  const OrgID owner_org = SIGNUP_TRY(ids::Known<OrgID>("org id", org));
  const PersonID owner = SIGNUP_TRY(ids::Known<PersonID>("person id", user));
  const KeyID owner_kid = SIGNUP_TRY(ids::Known<KeyID>("key id", kid));
  Answered<OwnerBindAnswer> bound =
      requestOwnerBind(c, ctx, owner_org, owner, cred, owner_kid, "user:" + user);
  if (bound.answer.owner) {
    answer.owner = bound.answer.owner;
    if (!answer.owner->admin_kid.empty()) {
      answer.admin_device = answer.owner->admin_kid;
      answer.admin_device_state = AdminDeviceStatus::kApproved;
    }
  }
  answer.pending = std::move(bound.answer.pending);
  out.err = std::move(bound.err);
  return out;
#undef SIGNUP_TRY
}

}  // namespace korvel::core
