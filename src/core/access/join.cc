/*
 * Handles the devices and proofs of a sign-up and lists past joins. joinChallenge computes the
 * challenge from the sign-up body, joinMachineKey checks that the machine key signed for this
 * console key and nonce, and joinDevices writes the device rows, the computer link and a needed
 * approval request in the caller's transaction. It records the outcome in the answer, the type
 * from which joinAlert makes its notices. ListJoins goes the other way: it starts from the audit
 * lines of sign-ups and adds the people and devices as they stand now.
 */
#include "core/access/join.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <utility>

#include "auth/approval.h"
#include "auth/oidc.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "base/role.h"
#include "base/tech_device_state.h"
#include "core/access/same_tpm.h"
#include "core/access/tech_standing.h"
#include "core/org/settings.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/codes.h"
#include "protocol/join.h"
#include "protocol/verify.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/audit.h"
#include "store/db/core.h"
#include "store/db/instance.h"
#include "store/db/joins.h"
#include "store/db/tech.h"
#include "store/db/users.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::techSubject);

namespace korvel::core {
namespace db = store::db;

// File-local helpers, named so that no other file compiled in the same
// unit can clash with them.
namespace join_impl {

constexpr int kRequesterRank = 2;
// How long the approval request of a pending tech device stays open, counted from Core's clock at
// the join.
constexpr auto kTechApprovalLife = std::chrono::hours(24 * 14);

// The audit detail of an admin device that the invite approved; join is empty when the join has no
// id.
struct joinApproved {
  std::string user;
  std::string via = "invite";
  std::string join;
};
BOOST_DESCRIBE_STRUCT(joinApproved, (), (user, via, join))
KORVEL_JSON_LOCAL(korvel::core::join_impl::joinApproved);

// The audit detail of a tech device that the invite approved. The call in joinDevices sets user
// and join, and leaves kind and via at their defaults.
struct techApproved {
  std::string kind = "tech-device";
  std::string user;
  std::string via = "invite";
  std::string join;
};
BOOST_DESCRIBE_STRUCT(techApproved, (), (kind, user, via, join))
KORVEL_JSON_LOCAL(korvel::core::join_impl::techApproved);

Bytes toBytes(const Digest& d) { return Bytes(d.begin(), d.end()); }

// Records the computer as one: only for a writer's join, when the console
// key's admin device is the person's; an existing link of either key stays.
Status linkJoin(const Context& ctx, store::Tx& tx, const OrgID& org, bool writes,
                const KeyID& admin_kid, std::string_view tech_kid, bool tpm_ok,
                std::string_view user, std::string_view join_id) {
  // No link is a normal outcome: a role that doesn't write, a join without an id or a console key
  // held by someone else returns Ok, so the join itself goes on.
  if (!writes || join_id.empty()) return Ok();
  auto dev = KORVEL_TRY(rowOrNone(db::GetAdminDevice(ctx, tx, {.org_id = org, .kid = admin_kid})));
  if (!dev || dev->user_id != user) return Ok();
  // The count of written rows is not looked at, so a standing link of either key doesn't fail the
  // join.
  KORVEL_TRY(db::InsertComputerLink(ctx, tx,
                                    {.org_id = org,
                                     .user_id = std::string(user),
                                     .admin_kid = std::string(admin_kid),
                                     .tech_kid = std::string(tech_kid),
                                     .link = tpm_ok ? "tpm" : "same-machine",
                                     .source = "join",
                                     .join_id = std::string(join_id)}));
  return Ok();
}

// What the joins list reads of a sign-up's audit detail.
struct signupDetail {
  // A member that the line lacks stays empty, and joinRowOf takes empty as absent.
  std::string role, kid, via, invited_by, tech_kid, approved_by, join;
  // Without a value the line didn't say, which is kept apart from a recorded false.
  std::optional<bool> tpm_proven;
};

// Decodes the detail as the peers' lenient decoder does, except that member
// names match without regard to case: unknown members are ignored, a null
// leaves a text as it is, and a member of the wrong type fails the line.
bool decodeSignupDetail(std::string_view text, signupDetail& out) {
  auto v = json::Parse(text);
  if (!v) return false;
  // A null detail decodes to an empty record, which ListJoins then drops because its via isn't
  // "invite".
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  for (const auto& member : v->as_object()) {
    std::string key(member.key());
    // "Kid" and "KID" both become "kid"; if two members fold to one name, the one visited later
    // wins. The unsigned char parameter matters because tolower is undefined for negative values.
    std::ranges::transform(key, key.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const boost::json::value& val = member.value();
    if (key == "tpm_proven") {
      if (val.is_null())
        out.tpm_proven.reset();
      else if (val.is_bool())
        out.tpm_proven = val.as_bool();
      else
        return false;
      continue;
    }
    std::string* field = key == "role"          ? &out.role
                         : key == "kid"         ? &out.kid
                         : key == "via"         ? &out.via
                         : key == "invited_by"  ? &out.invited_by
                         : key == "tech_kid"    ? &out.tech_kid
                         : key == "approved_by" ? &out.approved_by
                         : key == "join"        ? &out.join
                                                : nullptr;
    // Unknown names are skipped before the type check, so an unknown member that holds a number or
    // an object doesn't fail the line.
    if (!field || val.is_null()) continue;
    if (!val.is_string()) return false;
    *field = std::string(val.as_string());
  }
  return true;
}

// The row of one kept sign-up line, with the person and the devices as
// they stand now.
Result<JoinRow> joinRowOf(const Context& ctx, store::Tx& tx, const OrgID& org,
                          const db::Audit& line, const signupDetail& d) {
  // kid prefers the machine key and falls back to the console key. With neither it is empty, and
  // so is kid8, since substr(0, 8) accepts a shorter text.
  JoinRow row{.user = line.subject,
              .role = d.role,
              .at = line.ts,
              .invited_by = d.invited_by,
              .kid = d.tech_kid.empty() ? d.kid : d.tech_kid,
              .approved = !d.approved_by.empty(),
              .join = d.join};
  row.kid8 = row.kid.substr(0, 8);
  auto person = KORVEL_TRY(rowOrNone(db::GetUser(ctx, tx, NamedPerson(row.user))));
  // A person who isn't found leaves the name fields unset, but the join is still listed.
  if (person) {
    row.name = person->display_name;
    row.ident = person->ident;
    row.removed = person->removed_at.has_value();
  }
  if (!d.kid.empty()) {
    // The line's key, a text the sign-up wrote; no row holds one not of its form.
    const std::optional<KeyID> kid = KeyID::Parse(d.kid);
    auto dev =
        kid ? KORVEL_TRY(rowOrNone(db::GetAdminDevice(ctx, tx, {.org_id = org, .kid = *kid})))
            : std::nullopt;
    // A device now held by another person matches neither branch: its state says nothing about
    // this join, so none is shown.
    if (dev && dev->user_id == row.user) {
      row.admin_device = d.kid;
      row.admin_device_state = Text(dev->status);
      row.computer = dev->name;
    } else if (!dev) {
      // Without a device row the audit is asked whether this key was denied. Passing the sign-up's
      // own time keeps denials from before this join out of the count.
      int64_t denials = KORVEL_TRY(db::CountAuditSince(ctx, tx,
                                                       {.org_id = std::string(org),
                                                        .verb = "admin-device.deny",
                                                        .subject = d.kid,
                                                        .ts = line.ts}));
      if (denials > 0) {
        row.admin_device = d.kid;
        row.admin_device_state = "denied";
      }
    }
  }
  if (!d.tech_kid.empty()) {
    row.tech_device = d.tech_kid;
    row.tpm_proven = d.tpm_proven;
    auto tech = KORVEL_TRY(techRowOf(ctx, tx, org, d.tech_kid, row.user));
    // When both devices are found, the tech device's name replaces the admin device's in computer.
    if (tech) {
      row.tech_device_state = Text(tech->status);
      row.computer = tech->name;
    } else {
      // The person and the join id are part of the lookup, so a denial from another join of the
      // same key isn't shown here.
      auto denied = KORVEL_TRY(rowOrNone(db::DeniedTechApprovalName(
          ctx, tx, {.org_id = org, .kid = d.tech_kid, .user_id = row.user, .join_id = d.join})));
      if (denied) {
        row.tech_device_state = "denied";
        row.computer = *denied;
      }
    }
    auto block =
        KORVEL_TRY(rowOrNone(db::GetTechDeviceBlock(ctx, tx, {.org_id = org, .kid = d.tech_kid})));
    // Read last, so that a block overrides the state found above, be it approved, pending or
    // denied.
    if (block) row.tech_device_state = "blocked";
  }
  return row;
}

}  // namespace join_impl

// Returns the machine key once its signature over the org, the console key and the nonce checks
// out. label goes into the refusal texts alone: "join" from joinMachineKey, "link" from
// LinkComputer.
Result<protocol::PublicKey> machineKeyProof(const NamedOrg& org, const protocol::PublicKey& console,
                                            std::string_view nonce, const protocol::JoinTech& tech,
                                            std::string_view label) {
  auto key = tech.PublicKey();
  if (!key) return Fail(Refusef("the {}'s machine key is malformed", label));
  // With one key on both sides the signature would say nothing about a second key on the same
  // computer.
  if (key->Kid() == console.Kid())
    return Fail(Refusef("the {}'s machine key is its console key", label));
  std::optional<Bytes> sig = B64UrlDecode(tech.sig);
  std::string stmt = protocol::JoinProofStatement(org.Text(), console.Alg, console.Raw, nonce);
  // A signature that isn't valid base64url gets the same refusal as a wrong one. sig is tested
  // first because the second half dereferences it.
  if (!sig || !key->VerifySig(AsBytes(stmt), *sig))
    return Fail(Refusef("the Korvel service's {} proof doesn't check out", label));
  return std::move(*key);
}

Result<Bytes> joinChallenge(const Core& c, const protocol::Verified& req,
                            const auth::OIDCClaims* claims, const SignupReq& body) {
  // Below version 2 the challenge is the body's own if it has one, else one made from the nonce.
  // It doesn't take in shown or tech, so a body that carries them is refused instead of having
  // them ignored.
  if (body.v < 2) {
    if (body.shown || body.tech)
      return Fail(Refusef("shown and tech belong to a v2 sign-up (v: 2)"));
    if (body.Challenge) return *body.Challenge;
    return auth::RequestChallenge(body.nonce);
  }
  // A newer version is refused and not treated as 2, since it could carry fields that this
  // challenge wouldn't cover.
  if (body.v > 2)
    return Fail(Refusef("this control doesn't know sign-up version {}: update Korvel", body.v));
  if (body.new_org) return Fail(Refusef("a v2 sign-up joins an invite's org"));
  if (!body.shown) return Fail(Refusef("a v2 sign-up names what the join card showed (shown)"));
  auto hash = protocol::HashCode(body.invite);
  if (!hash) return Fail(Refusef("invite: {}", hash.error().text()));
  // These values go into one digest, so a challenge made for another org, controller, card or key
  // doesn't match. The invite code goes in as its hash, and a sign-up without tech has an empty
  // machine_kid.
  protocol::JoinChallengeInput in{.nonce = body.nonce,
                                  .invite_code_hash = join_impl::toBytes(*hash),
                                  .org = NamedOrg(body.org),
                                  .controller = c.ControllerID,
                                  .shown = *body.shown,
                                  .console_kid = req.Key.Kid(),
                                  .machine_kid = body.tech ? body.tech->kid : ""};
  // Set when the sign-up came with OIDC claims; otherwise sso_lock keeps its default.
  if (claims)
    in.sso_lock = join_impl::toBytes(
        protocol::SSOLockHash(claims->Issuer, claims->TenantID, claims->PreferredUsername));
  return join_impl::toBytes(protocol::JoinChallenge(in));
}

// A missing tech part gets the refusal of a malformed key. The proof must be made over the
// sign-up's own nonce.
Result<protocol::PublicKey> joinMachineKey(const protocol::Verified& req, const SignupReq& body) {
  if (!body.tech) return Fail(Refusef("the join's machine key is malformed"));
  return machineKeyProof(NamedOrg(body.org), req.Key, body.nonce, *body.tech, "join");
}

// Tells whether the same signed-in person gets a writing role from another org that uses their
// issuer. It tries the token against those orgs one by one and stops at the first rule that fits;
// without claims or a verifier the answer is false.
Result<bool> writesElsewhere(Core& c, const Context& ctx, const std::optional<OrgID>& org,
                             const auth::OIDCClaims* claims, std::string_view id_token,
                             std::string_view nonce) {
  if (!claims || !c.Access.OIDC) return false;
  std::vector<std::string> orgs;
  // The transaction just collects the orgs; it has ended before tokens are verified, so it isn't
  // held open during those checks.
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    orgs = KORVEL_TRY(db::ListIssuerOrgs(ctx, tx, claims->Issuer));
    return Ok();
  }));
  for (const std::string& other : orgs) {
    if (ids::TextIs(other, org)) continue;
    auto v = c.Access.OIDC->Verify(ctx, other, id_token, {.Nonce = std::string(nonce)});
    // A token that one org doesn't accept is no failure of the whole search. Comparing the subject
    // makes sure that the rules speak of the same person.
    if (!v || v->Subject != claims->Subject) continue;
    // A rule counts if its home org is unset or the org being joined, and its role covers
    // requester. A rule without a role is passed over before the role is dereferenced.
    for (const auth::Rule& r : v->Rules)
      if ((r.home_org.empty() || ids::TextIs(r.home_org, org)) && r.role &&
          Covers(*r.role, Role::kRequester))
        return true;
  }
  return false;
}

// SameTPM must already hold a check here, as InitAccess expects too; the result is whatever that
// check says.
SameTPMResult joinSameTPM(const Core& c, const SameTPMInput& in) {
  return c.Access.SameTPM->Check(in);
}

// Returns whether the join's devices stand approved. A writing role gets its admin device first,
// and the tech device's status follows that outcome: with rec.approve set and one row approved,
// both end approved; with none, the tech device goes in as pending with an approval request. For a
// role that doesn't write, rec.approve decides alone. rec.req and rec.answer must be set, and the
// caller owns the transaction.
Result<bool> joinDevices(Core& c, const Context& ctx, store::Tx& tx, const protocol::Verified& req,
                         const PersonID& user_id, const std::optional<protocol::PublicKey>& machine,
                         bool writes, JoinRecord& rec) {
  const SignupReq& body = *rec.req;
  SignupResp& answer = *rec.answer;
  const std::string& org = body.org;
  std::string kid = req.Key.Kid();
  std::string user(user_id);
  // The transaction took the org, and the key's id is its digest's.
  const OrgID in = KORVEL_TRY(ids::Known<OrgID>("org id", org));
  const KeyID k = KORVEL_TRY(ids::Known<KeyID>("key id", kid));
  bool approved = rec.approve;
  if (writes) {
    // Added before the ask is made, so that the facts passed to it carry the join's id.
    if (!rec.join_id.empty()) rec.facts["join"] = rec.join_id;
    KORVEL_TRY(requestDeviceAsk(c, ctx, tx, !rec.approve, k, user_id, body.device_name,
                                body.device_os, rec.facts, rec.inviter));
    answer.admin_device = kid;
    answer.admin_device_state = AdminDeviceStatus::kPending;
    // The invite's approval doesn't count yet for a writer: approved turns true again when the
    // update below changes a row.
    approved = false;
    if (rec.approve) {
      int64_t n = KORVEL_TRY(db::ApproveJoinAdminDevice(
          ctx, tx, {.org_id = in, .kid = kid, .approved_by = rec.inviter, .user_id = user}));
      if (n == 1) {
        answer.admin_device_state = AdminDeviceStatus::kApproved;
        Audit(ctx, tx, rec.inviter, "admin-device.approved", kid,
              join_impl::joinApproved{.user = user, .join = rec.join_id});
        approved = true;
      } else {
        // No row was approved, so the answer gives the state the device has now if it is this
        // person's, else pending. approved stays false even if that state is approved, and the
        // tech device then waits for its own approval.
        auto dev = KORVEL_TRY(rowOrNone(db::GetAdminDevice(ctx, tx, {.org_id = in, .kid = k})));
        if (dev && dev->user_id == user) answer.admin_device_state = dev->status;
      }
    }
  }
  // Without a machine key there is no tech device, link or approval request to write.
  if (!machine) return approved;

  std::string mkid = machine->Kid();
  auto block = KORVEL_TRY(rowOrNone(db::GetTechDeviceBlock(ctx, tx, {.org_id = in, .kid = mkid})));
  // A block fails the whole sign-up instead of leaving out the tech device. It is checked, like a
  // retired key, before the machine key's rows are inserted.
  if (block) return Fail(Refusef("this org blocked this computer for tech connect"));
  {
    // The machine key's id is its digest's.
    const KeyID mk = KORVEL_TRY(ids::Known<KeyID>("key id", mkid));
    KORVEL_TRY(refuseRetiredKey(ctx, tx, in, mk));
  }
  // A key that is already known, say from another org, is no error here.
  KORVEL_TRY(db::InsertIdentityKeyIfAbsent(
      ctx, tx, {.kid = mkid, .alg = machine->Alg, .pub = machine->Raw, .kind = ""}));
  std::string tech_name = body.tech ? body.tech->name : "";
  // The agent's own name goes first; the request's device name fills in when the agent gave none.
  std::string name = DeviceLabel(tech_name.empty() ? body.device_name : tech_name);
  answer.tech_device = mkid;
  db::InsertTechDeviceParams row{
      .org_id = in,
      .kid = mkid,
      .user_id = user,
      .status = approved ? TechDeviceStatus::kApproved : TechDeviceStatus::kPending,
      .name = name,
      .tpm_proven = rec.tpm_ok};
  // A pending row names no approver.
  if (approved) row.approved_by = rec.inviter;
  KORVEL_TRY(db::InsertTechDevice(ctx, tx, row));
  // Must come after the admin device's ask above, because linkJoin reads that device back to check
  // whose it is.
  KORVEL_TRY(join_impl::linkJoin(ctx, tx, in, writes, k, mkid, rec.tpm_ok, user, rec.join_id));
  if (approved) {
    answer.tech_device_state = TechDeviceStatus::kApproved;
    Audit(ctx, tx, rec.inviter, "tech.approve", mkid,
          join_impl::techApproved{.user = user, .join = rec.join_id});
    return true;
  }
  // The subject carries the join id, so that a denial can later be matched to this join. The
  // expiry is cut to whole microseconds, the resolution of PostgreSQL's timestamps: 0.1234567 s
  // becomes 0.123456 s.
  KORVEL_TRY(db::InsertApprovalFull(
      ctx, tx,
      {.id = NewID("apr"),
       .org_id = in,
       .kind = "tech-device",
       .subject = {json::Marshal(
           techSubject{.kid = mkid, .user = user, .name = name, .join = rec.join_id})},
       .requested_by = "user:" + user,
       .expires_at = std::chrono::floor<std::chrono::microseconds>(Clock(c) +
                                                                   join_impl::kTechApprovalLife)}));
  answer.tech_device_state = TechDeviceStatus::kPending;
  return false;
}

// Sends one notice of the join, then one more for each device the invite approved: three when both
// devices are approved, one when both wait or there is no device key.
void joinAlert(Core& c, const Context& ctx, const OrgID& org, const SignupResp& answer,
               std::string_view computer, bool tpm_proven, std::string_view inviter) {
  std::string label = computer.empty() ? "a computer" : std::string(computer);
  bool tech = !answer.tech_device.empty();
  if (!tech && answer.admin_device.empty()) {
    c.Integrations->Notify(
        ctx, org, "join",
        fmt::format("{} joined as {} \u00b7 no device key (their role doesn't write)", answer.name,
                    answer.role));
    return;
  }
  // The tech device speaks for the join when there is one, so an approved admin device beside a
  // pending tech device still reads as waiting.
  const std::string& key = tech ? answer.tech_device : answer.admin_device;
  bool approved = tech ? answer.tech_device_state == TechDeviceStatus::kApproved
                       : answer.admin_device_state == AdminDeviceStatus::kApproved;
  std::string status = approved ? "approved by the invite" : "waiting for an Admin's approval";
  if (tech) status += fmt::format(" \u00b7 TPM proven: {}", tpm_proven ? "yes" : "no");
  c.Integrations->Notify(ctx, org, "join",
                         fmt::format("{} joined as {} on {} \u00b7 key {} \u00b7 {} \u00b7 Revoke",
                                     answer.name, answer.role, label, key.substr(0, 8), status));
  if (answer.admin_device_state == AdminDeviceStatus::kApproved && !answer.admin_device.empty())
    c.Integrations->Notify(ctx, org, "device-approved",
                           fmt::format("{} approved device {} of {} at invite (the join on {})",
                                       inviter, answer.admin_device, answer.name, label));
  if (tech && answer.tech_device_state == TechDeviceStatus::kApproved)
    c.Integrations->Notify(
        ctx, org, "tech-device-approved",
        fmt::format("{} approved tech device {} of {} at invite (the join on {})", inviter,
                    answer.tech_device, answer.name, label));
}

Result<std::vector<JoinRow>> ListJoins(Core& c, const Context& ctx, const OrgID& org, Time since,
                                       int limit) {
  if (limit < 1 || limit > kMaxJoinsListed)
    return Fail(Refusef("limit is 1 to {}", kMaxJoinsListed));
  // The filter takes a span of time, so a far-off end stands for no upper bound, as the largest id
  // does for id_2.
  const Time end = std::chrono::sys_days{std::chrono::year{9999} / 1 / 1};
  std::vector<JoinRow> rows;
  // The list and the lookups for its lines share one Snapshot call, so a row's person and devices
  // are read from the same state as its line.
  KORVEL_TRY(c.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    std::vector<db::Audit> lines =
        KORVEL_TRY(db::ListAuditFiltered(ctx, tx,
                                         {.org_id = std::string(org),
                                          .column3 = "user.signup",
                                          .ts = since,
                                          .ts_2 = end,
                                          .id = 0,
                                          .id_2 = std::numeric_limits<int64_t>::max(),
                                          .column8 = false,
                                          .limit = limit}));
    // limit bounds the lines read, not the rows returned: if 50 lines are read and 8 are skipped
    // here, 42 rows come back.
    for (const db::Audit& line : lines) {
      // The verb family also takes "user.signup.<x>"; only the line itself counts.
      if (line.verb != "user.signup") continue;
      join_impl::signupDetail d;
      // A detail that can't be decoded costs its own line, not the list. A failed lookup in
      // joinRowOf, by contrast, fails the whole call.
      if (!join_impl::decodeSignupDetail(line.detail.text, d)) continue;
      // Lines of other sign-ups, lines without a role and the owner's own line are not joins to
      // list.
      if (d.via != "invite" || d.role.empty() || FindEnum<Role>(d.role) == Role::kOwner) continue;
      rows.push_back(KORVEL_TRY(join_impl::joinRowOf(ctx, tx, org, line, d)));
    }
    return Ok();
  }));
  return rows;
}

}  // namespace korvel::core
