/*
 * Turns an invite into a person with a passkey, a role and a registered computer, or adds a
 * computer to a person who exists already. Signup first settles whatever needs no transaction,
 * then passes that result through one org transaction that redeems the invite, writes the rows and
 * audits them. The steps fill one shared answer and their order matters: the name and identifier
 * are chosen before the person is inserted, and the person before the computer. After the commit,
 * an Owner goes on to the Owner bind, while others get a session if one can be opened and an alert
 * is raised. A failure in the transaction empties the answer; one after it doesn't.
 */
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

// The steps of a sign-up, named after what each does.
namespace signup {

// Why an approving invite didn't approve the computer.
enum class Blocked { kNone, kInviter, kTPM };

// The answer's "fallback": why the computer waits for an Admin.
std::string fallbackText(bool invite_approves, bool writes, bool proven, Blocked blocked) {
  // The conditions stand in the order in which registerComputer combines them, so the text gives
  // the first one that failed. An approving invite for a role that doesn't write stops at the
  // second, whether or not the key was proven. blocked is set only when the first three hold, so
  // it is looked at last.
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
  // 23505 is PostgreSQL's unique violation. Matching the constraint as well keeps a clash on
  // another index from being told as a taken identifier. An error that isn't from PostgreSQL gives
  // a null pointer and false.
  const store::PgError* pg = As<store::PgError>(err);
  return pg && pg->sqlstate == "23505" && pg->constraint == "users_ident";
}

// Used by the lookup before the insert and by the insert itself, so the caller gets the same
// conflict whichever of them finds the clash.
Error identTakenError(std::string_view ident) {
  return Error::Wrap(kErrConflict, fmt::format("the identifier {} is taken", Quote(ident)));
}

// Parses the facts' JSON text back into a value, so the audit detail nests an object and not a
// quoted string. Text that doesn't parse becomes an empty object, and the audit line is still
// written.
boost::json::value factsValue(const PasskeyFacts& f) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(PasskeyFactsJSON(f), ec);
  return ec ? boost::json::value(boost::json::object{}) : v;
}

// A request of self-serve sign-up's own shape: that one makes the org and
// checks the acceptances before it comes here.
Status refuseSelfServe(const SignupReq& body) {
  if (body.new_org)
    return Fail(
        Refusef("a new org is made by self-serve sign-up (SelfServeSignup), not with an invite"));
  // Not the same member as Accepted with a capital, which an invite sign-up may bring and which is
  // recorded inside the transaction.
  if (body.accepted)
    return Fail(Refusef(
        "accepted is for a self-serve sign-up: an invite joins an org that has already accepted"));
  return Ok();
}

// The new passkey, verified against the challenge that binds the request.
struct provenPasskey {
  // Kept after the passkey is verified, because the TPM check works over the same challenge.
  Bytes challenge;
  auth::Credential cred;
};

Result<provenPasskey> verifyPasskey(const Core& c, const protocol::Verified& req,
                                    const auth::OIDCClaims* claims, const SignupReq& body) {
  // The challenge is built from the SSO claims too, so the ID token has to be verified before this
  // runs.
  Bytes challenge = KORVEL_TRY(joinChallenge(c, req, claims, body));
  auto verified = auth::VerifyRegistration(c.Access.RP.id, c.Access.RP.origins,
                                           AsBytes(body.registration.text), challenge);
  // Wrapped as a refusal with the verifier's own words, so a bad registration reads as the
  // request's problem and not as an internal error.
  if (!verified) return Fail(Error::Wrap(kErrRefused, verified.error().text()));
  return provenPasskey{.challenge = std::move(challenge), .cred = std::move(*verified)};
}

// The signing key's kind, which the org's browser rules then judge; a
// browser brings no machine key.
struct signingKey {
  std::optional<IdentityKeyKind> kind;
  KeyID kid;
};

Result<signingKey> checkSigningKey(Core& c, const Context& ctx, const protocol::Verified& req,
                                   const SignupReq& body, const NamedOrg& org) {
  // Takes the context besides the claimed kind, so the caller has to pass the one that carries the
  // passkey's signed origin.
  const std::optional<IdentityKeyKind> kind = keyKind(c, ctx, body.key_kind);
  // body.tech describes the computer's own service and its key, which a page in a browser can't
  // speak for, so the pair is refused outright.
  if (kind == IdentityKeyKind::kBrowser && body.tech)
    return Fail(
        Refusef("a browser can't join this computer: run korvel join on the computer instead"));
  // The request's own key, of its form.
  KeyID kid = KORVEL_TRY(ids::Known<KeyID>("key id", req.Key.Kid()));
  KORVEL_TRY(browserEntryRefused(c, ctx, kid, body.key_kind, org));
  return signingKey{.kind = kind, .kid = std::move(kid)};
}

Result<Bytes> inviteHash(std::string_view code) {
  // The database is asked by this hash, not by the code. A code that can't be hashed is refused
  // with the reason, before any transaction opens.
  auto hashed = protocol::HashCode(code);
  if (!hashed) return Fail(Refusef("invite: {}", hashed.error().text()));
  return Bytes(hashed->begin(), hashed->end());
}

// What the checks before any transaction settle; they touch no invite and
// write nothing.
struct checked {
  // Steps after the checks have to use this context and not the caller's, or the origin would be
  // lost to them.
  Context ctx;  // the request's, with the passkey's console origin
  // Empty when the person signs up with the passkey alone.
  std::optional<auth::OIDCClaims> sso;
  Bytes challenge;
  auth::Credential cred;
  std::optional<IdentityKeyKind> kind;
  KeyID signing_key;
  std::optional<protocol::PublicKey> machine;  // v2: the proven machine key
  Bytes hash;                                  // the invite code's
  bool elsewhere = false;                      // the person writes in another org here
  // Filled in only when machine is set; without a machine key it keeps its default.
  SameTPMResult tpm;

  // Points into this object, so the pointer is good only while the object stays where it is; null
  // means no SSO. Signup calls it on the one result it keeps.
  const auth::OIDCClaims* claims() const { return sso ? &*sso : nullptr; }
};

Result<checked> checkSignup(Core& c, const Context& request_ctx, const protocol::Verified& req,
                            const SignupReq& body) {
  // Reads the origin from the registration text, and verifyPasskey checks that same text against
  // the accepted origins before checkSigningKey judges the key by this context.
  Context ctx = withSignedOrigin(c, request_ctx, body.registration.text);
  KORVEL_TRY(refuseSelfServe(body));
  // The invite's org as the request names it: the checks before the
  // transaction answer a text not of its form as they answer it.
  const NamedOrg invite_org(body.org);
  std::string id_token = body.sso ? body.sso->id_token : "";
  std::optional<auth::OIDCClaims> sso =
      KORVEL_TRY(verifySSO(c, ctx, invite_org, NamedOrg(), id_token, nullptr, body.nonce));
  // Points at the local sso and is used only until sso is moved into the result; later steps call
  // claims() on the result.
  const auth::OIDCClaims* claims = sso ? &*sso : nullptr;
  provenPasskey passkey = KORVEL_TRY(verifyPasskey(c, req, claims, body));
  signingKey key = KORVEL_TRY(checkSigningKey(c, ctx, req, body, invite_org));
  std::optional<protocol::PublicKey> machine;
  // Both parts are needed: an older request, or one without the computer's service, leaves machine
  // empty. registerComputer then counts the key as unproven and can't approve the computer.
  if (body.v == 2 && body.tech) machine = KORVEL_TRY(joinMachineKey(req, body));
  Bytes hash = KORVEL_TRY(inviteHash(body.invite));
  bool elsewhere =
      KORVEL_TRY(writesElsewhere(c, ctx, invite_org.ID(), claims, id_token, body.nonce));
  // A proof that doesn't hold is no error at this point. The result travels on, and the org's
  // join_require_tpm setting decides whether it blocks the approval.
  SameTPMResult tpm;
  if (machine)
    tpm = joinSameTPM(c, {.Claims = body.tech->claims.text,
                          .Challenge = passkey.challenge,
                          .Kid1 = req.Key,
                          .Kid2 = *machine,
                          .Roots = c.Access.TPMRoots,
                          .Chain = c.Access.SameTPMChain,
                          .Now = Clock(c)});
  return checked{.ctx = std::move(ctx),
                 .sso = std::move(sso),
                 .challenge = std::move(passkey.challenge),
                 .cred = std::move(passkey.cred),
                 .kind = key.kind,
                 .signing_key = std::move(key.kid),
                 .machine = std::move(machine),
                 .hash = std::move(hash),
                 .elsewhere = elsewhere,
                 .tpm = std::move(tpm)};
}

// Records the signing key and redeems the invite for user, then checks the
// invite against the request's version, its card and its work sign-in.
Result<db::RedeemInviteRow> redeem(Core& c, const Context& ctx, store::Tx& tx,
                                   const protocol::Verified& req, const SignupReq& body,
                                   const checked& chk, const std::string& user) {
  // Runs in the same transaction as the redeem, so the recorded key and the used invite stand or
  // fall together.
  KORVEL_TRY(acceptKey(ctx, tx, req, chk.kind));
  // The invite is taken first and judged afterwards, so the refusals below rely on the failed
  // transaction to give it back. expires_at is passed the present time here, not an expiry.
  auto redeemed = db::RedeemInvite(
      ctx, tx, {.org_id = tx.Org(), .hash = chk.hash, .used_by = user, .expires_at = Clock(c)});
  // No row is the ordinary miss and is explained below; other errors go up unchanged.
  if (!redeemed && !Is(redeemed.error(), store::kErrNoRows)) return Fail(redeemed.error());
  if (!redeemed) {
    // A second query just for a better answer: a revoked invite is named as such, while unknown,
    // used and expired ones share one message.
    bool revoked = KORVEL_TRY(db::InviteRevoked(ctx, tx, {.org_id = tx.Org(), .hash = chk.hash}));
    if (revoked) return Fail(Refusef("this invite was revoked: ask for a new link"));
    return Fail(Refusef("the invite is invalid, used or expired"));
  }
  const db::RedeemInviteRow& inv = *redeemed;
  // Only version 2 brings a proven machine key, so with an older request the approval this invite
  // promises could never happen.
  if (inv.approve_device && body.v != 2)
    return Fail(Refusef(
        "this invite approves the computer you join from: update Korvel to join with this link"));
  if (body.v == 2) {
    // An invite that already names a person is the add-device kind, which goes through the older
    // form of the request.
    if (inv.user_id)
      return Fail(Refusef("an add-device invite takes today's sign-up, not a v2 join"));
    KORVEL_TRY(checkShown(*body.shown, inv));
  }
  // A missing and an empty UPN both mean that the invite isn't locked to one work account.
  std::string upn = inv.expect_upn.value_or("");
  if (!upn.empty()) KORVEL_TRY(checkSSOLock(upn, chk.claims()));
  return redeemed;
}

// An add-device invite: the person exists, this adds the computer's key.
Status addDevice(Core& c, const Context& ctx, store::Tx& tx, const protocol::Verified& req,
                 const SignupReq& body, const auth::Credential& cred,
                 const db::RedeemInviteRow& inv, SignupResp& answer) {
  // redeemAddDevice fills this separate answer, and the fields that both have in common are copied
  // over only once it succeeded.
  AddDeviceAnswer ada;
  KORVEL_TRY(redeemAddDevice(c, ctx, tx,
                             {.Org = body.org,
                              .Kid = req.Key.Kid(),
                              .DeviceName = body.device_name,
                              .DeviceOS = body.device_os},
                             // The invite row's person, an id this system made.
                             KORVEL_TRY(ids::Known<PersonID>("person id", *inv.user_id)),
                             inv.created_by, cred, ada));
  // Replaces the new id that Signup put there before it knew the invite was for an existing
  // person.
  answer.user = ada.User;
  answer.name = ada.Name;
  answer.ident = ada.Ident;
  answer.admin_device = ada.AdminDevice;
  // A device filed this way starts out pending. Without a device id the state is left unset, so
  // the answer doesn't speak of a computer that isn't there.
  if (!ada.AdminDevice.empty()) answer.admin_device_state = AdminDeviceStatus::kPending;
  return Ok();
}

// The invite's role; an Owner's computer is never the invite's to approve.
Result<Role> inviteRole(const db::RedeemInviteRow& inv) {
  if (!inv.role) return Fail(Refusef("the invite names no role"));
  // The whole sign-up is refused, instead of the approval being dropped quietly. An Owner's invite
  // that doesn't approve a computer passes and reaches bindOwner later.
  if (*inv.role == Role::kOwner && inv.approve_device)
    return Fail(Refusef("an Owner's computer is never approved by an invite (decisions 214, 466)"));
  return *inv.role;
}

// Settings are raw JSON text: a boolean reads as true without quotes, while a string setting would
// keep its quotes. An absent key gives an empty string, which equals neither value.
std::string settingText(const SettingsMap& settings, std::string_view key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

// The org's handle, the SSO rules of the role and the org, and the
// person's name and free identifier, into the answer. Gives the org's
// settings.
Result<SettingsMap> namePerson(const Context& ctx, store::Tx& tx, const std::string& org,
                               const db::RedeemInviteRow& inv, bool owner,
                               const auth::OIDCClaims* claims, SignupResp& answer) {
  db::Org row = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org)));
  // The answer is filled as the checks go along, so a later refusal leaves it half written; Signup
  // clears it then.
  answer.handle = row.handle;
  SettingsMap settings = KORVEL_TRY(settingsBytes(ctx, tx));
  // An Owner with SSO is turned away first, and the next check exempts Owners. Without that
  // exemption, an org requiring SSO could take no Owner at all, since both ways in would be
  // refused.
  if (owner && claims)
    return Fail(
        Refusef("{} (decision 460): sign up with your passkey alone", "an Owner never links SSO"));
  if (settingText(settings, "require_sso") == "true" && !claims && !owner)
    return Fail(
        Refusef("this org requires SSO: sign up with your organization's sign-in as well as the "
                "passkey"));
  // The invite's name wins over the one SSO gives, so an admin's spelling stands even when the
  // claims differ.
  answer.name = inv.display_name.value_or("");
  if (answer.name.empty() && claims) answer.name = claims->Name;
  if (answer.name.empty())
    return Fail(Refusef(
        "the invite names no one: the admin sets the name in the invite (or SSO provides it)"));
  // The first that isn't empty wins: the invite's handle, the UPN the invite expects, then what
  // SSO yields. An invite with the handle "sam" and an expected UPN makes the identifier "sam".
  answer.ident = inv.handle.value_or("");
  if (answer.ident.empty()) answer.ident = inv.expect_upn.value_or("");
  if (answer.ident.empty() && claims) answer.ident = ssoIdent(*claims);
  if (answer.ident.empty())
    return Fail(
        Refusef("the person needs an identifier: a handle in the invite, or an SSO "
                "sign-in that gives an email"));
  auto taken = db::IdentTaken(ctx, tx, {.home_org = NamedOrg(org), .lower = answer.ident});
  if (!taken) return Fail(Error::Join({taken.error(), identTakenError(answer.ident)}));
  // An early answer in the common case. Two sign-ups at the same moment can both get past it, and
  // the unique index then stops the second one in insertPerson.
  if (*taken) return Fail(identTakenError(answer.ident));
  return settings;
}

// The person's row, SSO link, passkey and role binding (a later Owner's
// role is left to the Owner bind).
Status insertPerson(const Context& ctx, store::Tx& tx, const SignupReq& body,
                    const auth::OIDCClaims* claims, const auth::Credential& cred,
                    const std::string& user, Role role, const SignupResp& answer) {
  const std::string& org = body.org;
  std::optional<std::string> email;
  // The address given in the request comes before the one in the claims. With neither the column
  // is null, not an empty string.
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
  // Turns the index clash into the same conflict that namePerson reports; another failure of the
  // insert goes up as it is.
  if (!inserted && identClash(inserted.error())) return Fail(identTakenError(answer.ident));
  KORVEL_TRY(inserted);
  if (claims) {
    // Finding a row is the failure here and finding none the way forward, so kErrNoRows is the one
    // error let through. An identity is issuer and subject together, so equal subjects from two
    // issuers don't clash.
    auto holder =
        db::GetUserByIdentity(ctx, tx, {.issuer = claims->Issuer, .subject = claims->Subject});
    if (holder)
      return Fail(Error::Wrap(kErrConflict, "this SSO identity already belongs to another person"));
    if (!Is(holder.error(), store::kErrNoRows)) return Fail(holder.error());
    KORVEL_TRY(db::InsertUserIdentity(
        ctx, tx, {.user_id = user, .issuer = claims->Issuer, .subject = claims->Subject}));
  }
  // The id made above.
  KORVEL_TRY(insertPasskey(ctx, tx, KORVEL_TRY(ids::Known<PersonID>("person id", user)), cred,
                           body.device_name));
  // The credentials are listed only for an Owner. If the org has none, the role is bound right
  // here; otherwise the new person has a row and a passkey but no role in the org yet.
  bool later_owner =
      role == Role::kOwner && !KORVEL_TRY(db::ListOwnerCredentials(ctx, tx, tx.Org())).empty();
  if (!later_owner)
    KORVEL_TRY(db::InsertRoleBinding(
        ctx, tx, {.org_id = tx.Org(), .user_id = user, .role = role, .source = "direct"}));
  return Ok();
}

// What registering the computer's keys decided, for the audit line and
// the notices after the commit.
struct joined {
  // What joinDevices reported back, which is not the same as what registerComputer asked it for.
  bool approved = false;  // the join approved the computer
  Blocked blocked = Blocked::kNone;
  std::string join_id;  // v2 only
  PasskeyFacts facts;
};

// Whether the person writes and the join approves the computer at once;
// then the admin-device and tech-device rows, and the answer's fallback
// when the computer waits for an Admin.
Result<joined> registerComputer(Core& c, const Context& ctx, store::Tx& tx,
                                const protocol::Verified& req, const SignupReq& body,
                                const checked& chk, const db::RedeemInviteRow& inv, Role role,
                                const SettingsMap& settings, const std::string& user,
                                SignupResp& answer) {
  bool owner = role == Role::kOwner;
  // A Viewer who writes in another org counts as writing, since the computer serves both. For an
  // Owner the other org makes no difference.
  bool writes = Covers(role, Role::kRequester) || (chk.elsewhere && !owner);
  bool proven = chk.machine.has_value();
  // The invite's offer, a role that writes and a proven machine key are all needed; missing one
  // leaves blocked at kNone, and fallbackText explains it from the same three values.
  bool could = inv.approve_device && writes && proven;
  joined out;
  // A failed TPM proof matters only where the org asks for one. This is looked at first, and once
  // it blocks, the inviter's role isn't queried, so just one reason is kept.
  if (could && !chk.tpm.OK && settingText(settings, "join_require_tpm") == "true")
    out.blocked = Blocked::kTPM;
  if (could && out.blocked == Blocked::kNone && !KORVEL_TRY(holdsAdmin(ctx, tx, inv.created_by)))
    out.blocked = Blocked::kInviter;
  // Asked at the time of the join and not when the invite was made: an inviter who has since lost
  // Admin or Owner can't approve through it.
  bool approve = could && out.blocked == Blocked::kNone;
  out.join_id = body.v == 2 ? NewID("join") : "";
  // The machine key is handed over for roles other than Owner and Requester; for those two it
  // stays empty even when it was proven.
  std::optional<protocol::PublicKey> register_key;
  if (role != Role::kOwner && role != Role::kRequester) register_key = chk.machine;
  const auth::Credential& cred = chk.cred;
  out.facts = passkeyFacts(cred.AAGUID, cred.BackupEligible, cred.BackupState, cred.AttFmt);
  // Holds pointers to the request and the answer, so it must not outlive this call. The device
  // states read below are filled in through it.
  JoinRecord rec{.req = &body,
                 .approve = approve,
                 .tpm_ok = chk.tpm.OK,
                 .inviter = inv.created_by,
                 .join_id = out.join_id,
                 .facts = out.facts,
                 .answer = &answer};
  // The sign-up made or found the person's row: the id is of its form.
  const PersonID person = KORVEL_TRY(ids::Known<PersonID>("person id", user));
  out.approved = KORVEL_TRY(joinDevices(c, ctx, tx, req, person, register_key, writes, rec));
  // The text is given only if some device really waits, so a join that filed nothing pending
  // leaves it empty. Owners get none, as their computer follows the Owner bind.
  if (body.v == 2 && !owner && !out.approved &&
      (answer.admin_device_state == AdminDeviceStatus::kPending ||
       answer.tech_device_state == TechDeviceStatus::kPending))
    answer.fallback = fallbackText(inv.approve_device, writes, proven, out.blocked);
  return out;
}

// The computer's label in the notices: its service's name, else the
// device name.
std::string computerLabel(const SignupReq& body) {
  // The service's name can come out of DeviceLabel empty too, and then the device name is used
  // just as if there were no service.
  std::string label = body.tech ? DeviceLabel(body.tech->name) : "";
  if (label.empty()) label = DeviceLabel(body.device_name);
  return label;
}

// The detail of the sign-up's audit line.
std::string auditDetail(const SignupReq& body, const checked& chk, const db::RedeemInviteRow& inv,
                        Role role, const joined& j, const SignupResp& answer) {
  const std::string& inviter = inv.created_by;
  const SameTPMResult& tpm = chk.tpm;
  // These members are written for every version of the request; the block below adds what only a
  // version 2 join knows.
  boost::json::object d{
      {"role", Text(role)},    {"kid", chk.signing_key},     {"invited_by", inviter},
      {"ident", answer.ident}, {"sso", chk.sso.has_value()}, {"passkey", factsValue(j.facts)},
      {"via", "invite"}};
  if (body.v == 2) {
    d["v"] = 2;
    // What the invite offered. Whether it took effect shows in approved_by, or in not_approved
    // when something blocked it.
    d["approve_device"] = inv.approve_device;
    d["join"] = j.join_id;
    if (!answer.tech_device.empty()) {
      d["tech_kid"] = answer.tech_device;
      d["same_tpm"] = tpm.OK;
      d["tpm_proven"] = tpm.OK;
      // A line carries either the facts of the proof or the reason it failed, not both.
      if (tpm.OK) {
        d["aik"] = tpm.AIKThumbprint;
        d["tpm_manufacturer"] = tpm.Manufacturer;
      } else {
        d["same_tpm_reason"] = tpm.Reason;
      }
    }
    if (j.approved) d["approved_by"] = inviter + " (at invite)";
    // Only the two blocked cases leave a reason here; an invite that didn't approve, or a role
    // that doesn't write, can be read from the other members.
    if (j.blocked == Blocked::kInviter)
      d["not_approved"] = "the inviter no longer holds Admin or Owner in this org";
    if (j.blocked == Blocked::kTPM)
      d["not_approved"] =
          "this org requires a TPM proof for pre-approval (join_require_tpm) and the computer "
          "gave none";
  }
  // Notes that the invite was locked to a work account, without writing the account itself into
  // the log.
  if (inv.expect_upn && !inv.expect_upn->empty()) d["sso_lock"] = "upn";
  if (!body.Accepted.empty()) {
    boost::json::array acc;
    // Each acceptance becomes one string: document "terms" in version "3" is logged as "terms@3".
    for (const protocol::Acceptance& a : body.Accepted) acc.emplace_back(a.doc + "@" + a.version);
    d["accepted"] = std::move(acc);
  }
  return boost::json::serialize(d);
}

// Starts binding the new Owner with the signer: the first Owner of the org
// is bound at once, a later one waits for another Owner's approval.
Status bindOwner(Core& c, const Context& ctx, const SignupReq& body, const checked& chk,
                 const std::string& user, SignupResp& answer) {
  // The person the sign-up made, the org whose invite it took and the
  // request's key.
  const OrgID owner_org = KORVEL_TRY(ids::Known<OrgID>("org id", body.org));
  const PersonID owner = KORVEL_TRY(ids::Known<PersonID>("person id", user));
  // Comes back with an answer and an error side by side, and both are passed on.
  Answered<OwnerBindAnswer> bound =
      requestOwnerBind(c, ctx, owner_org, owner, chk.cred, chk.signing_key, "user:" + user);
  if (bound.answer.owner) {
    answer.owner = bound.answer.owner;
    // An admin key id in the answer means the Owner's computer is approved already; an empty one
    // leaves the device fields as the join set them.
    if (!answer.owner->admin_kid.empty()) {
      answer.admin_device = answer.owner->admin_kid;
      answer.admin_device_state = AdminDeviceStatus::kApproved;
    }
  }
  answer.pending = std::move(bound.answer.pending);
  // Returned last, so that even a failed bind leaves its owner and pending parts in the answer for
  // the caller.
  return std::move(bound.err);
}

}  // namespace signup

// Opens a first session for the person just made. It returns nothing because the sign-up is
// already committed: a failure at any step simply leaves the answer without a session, and the
// sign-up still counts.
void inviteSession(Core& c, const Context& ctx, const protocol::Verified& req, SignupResp& answer,
                   const auth::OIDCClaims* claims, const SignupReq& body) {
  std::vector<std::string> candidates{body.org};
  if (claims) {
    // Adds the orgs that trust the same issuer, since the verified ID token may open those as
    // well. The read spans orgs, so it runs outside an org's scope.
    Status read = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      auto orgs = KORVEL_TRY(db::ListIssuerOrgs(ctx, tx, claims->Issuer));
      candidates.insert(candidates.end(), orgs.begin(), orgs.end());
      return Ok();
    });
    if (!read) return;
  }
  // std::unique drops only neighbours that are equal, so the sort has to come first. Org b joined
  // by the issuer's list a, b gives b, a, b, which sorts to a, b, b and ends as a, b.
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
  // A session that covers no org would be of no use, so none is written.
  if (!opened || opened->orgs.empty()) return;

  // The token goes out only in the answer; the row keeps SessionID of it, as the sign-in's session
  // does.
  std::string token = B64UrlEncode(RandomBytes(32));
  Time now = Clock(c);
  Duration ttl = sessionTTL(c);
  // The expiry is cut to microseconds, the precision PostgreSQL keeps, so the answer gives the
  // same time as the row. The zero passkey time means this session starts without the write window
  // that a passkey sign-in can open.
  db::InsertSessionParams row{
      .id = SessionID(token),
      .user_id = answer.user,
      .kid = kid,
      .amr = {"hwk", "user-verified"},
      .expires_at = std::chrono::floor<std::chrono::microseconds>(now + ttl),
      .last_seen = now,
      .passkey_at = Time{}};
  for (const OrgSession& o : opened->orgs) row.org_ids.push_back(o.org);
  // The SSO columns are set together or left null together.
  if (claims) {
    row.sso_issuer = claims->Issuer;
    row.sso_subject = claims->Subject;
    row.sso_at = now;
  }
  Status written =
      c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status { return db::InsertSession(ctx, tx, row); });
  if (!written) return;
  // Set only once the row is written, so the caller can't receive a token that has no session
  // behind it.
  answer.session = std::move(token);
  answer.expires_at = row.expires_at;
}

// Returns the answer and the error together, since an Owner's sign-up can be committed and still
// fail to bind; a caller must look at both.
Answered<SignupResp> Signup(Core& c, const Context& request_ctx, const protocol::Verified& req,
                            const SignupReq& body) {
  Answered<SignupResp> out;
  SignupResp& answer = out.answer;
  Result<signup::checked> before = signup::checkSignup(c, request_ctx, req, body);
  if (!before) {
    out.err = Fail(std::move(before).error());
    return out;
  }
  signup::checked& chk = *before;
  const Context& ctx = chk.ctx;
  // Made before the transaction, so the credential, the redeemed invite, the person's row and the
  // audit line carry one id. For an add-device invite it is dropped in favour of the existing
  // person's.
  std::string user = NewID("usr");
  answer.user = user;
  chk.cred.UserID = user;
  chk.cred.UserHandle = body.user_handle;

  // Both are set inside the transaction and read after it, where the invite's row is out of reach.
  std::string inviter;
  bool add_device = false;
  Status committed = c.DB->InOrg(ctx, body.org, [&](store::Tx& tx) -> Status {
    db::RedeemInviteRow inv = KORVEL_TRY(signup::redeem(c, ctx, tx, req, body, chk, user));
    inviter = inv.created_by;
    // Leaves the transaction early with success: the person exists, so no role, person or sign-up
    // audit line is written here.
    if (inv.user_id) {
      add_device = true;
      return signup::addDevice(c, ctx, tx, req, body, chk.cred, inv, answer);
    }
    const Role role = KORVEL_TRY(signup::inviteRole(inv));
    answer.role = Text(role);
    SettingsMap settings = KORVEL_TRY(
        signup::namePerson(ctx, tx, body.org, inv, role == Role::kOwner, chk.claims(), answer));
    KORVEL_TRY(signup::insertPerson(ctx, tx, body, chk.claims(), chk.cred, user, role, answer));
    // Needs the person's row and role binding in place, as the device rows belong to that person.
    signup::joined j = KORVEL_TRY(
        signup::registerComputer(c, ctx, tx, req, body, chk, inv, role, settings, user, answer));
    if (!body.Accepted.empty())
      // The org is the transaction's and the person made here.
      KORVEL_TRY(recordSignupAcceptances(ctx, tx, KORVEL_TRY(ids::Known<OrgID>("org id", body.org)),
                                         KORVEL_TRY(ids::Known<PersonID>("person id", user)),
                                         chk.signing_key, body.Accepted));
    // Comes last because the detail reports what registering the computer decided, and stays
    // inside the transaction with the rows it describes.
    AuditJSON(ctx, tx, "user:" + user, "user.signup", user,
              signup::auditDetail(body, chk, inv, role, j, answer));
    return Ok();
  });
  if (!committed) {
    // Steps before the failure may have filled in the new id, the handle or the name, none of
    // which exists now, so the caller gets an empty answer with the error.
    answer = SignupResp{};
    out.err = Fail(committed.error());
    return out;
  }
  // A dry run goes no further, so it opens no session, raises no alert and starts no Owner bind.
  // An add-device sign-up ends here too, with the device in its answer.
  if (store::IsDryRun(ctx) || add_device) return out;

  if (FindEnum<Role>(answer.role) != Role::kOwner) {
    // Runs before the alert and can't fail the sign-up, so the alert goes out whether or not a
    // session was opened.
    inviteSession(c, ctx, req, answer, chk.claims(), body);
    // The sign-up's transaction took the org.
    if (std::optional<OrgID> org = OrgID::Parse(body.org))
      joinAlert(c, ctx, *org, answer, signup::computerLabel(body), chk.machine && chk.tpm.OK,
                inviter);
    return out;
  }
  // An error from here doesn't undo the person, who is committed by now; unlike the failures
  // above, the answer is kept beside it.
  out.err = signup::bindOwner(c, ctx, body, chk, user, answer);
  return out;
}

}  // namespace korvel::core
