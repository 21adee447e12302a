/*
 * Lists a person's passkeys and removes one of them, each inside one transaction opened on the
 * request's org. Both paths call passkeyTarget first, which checks the person and the caller and
 * gives back the person's orgs; ownerUse then searches those orgs for an Owner credential or a
 * rotation that names the passkey. Both per-org scans run through acrossOrgs, which moves the
 * transaction's scope and puts it back. A removal locks, checks, deletes, ends sessions and writes
 * its audit entry in that transaction, and sends its notice only after the transaction has
 * succeeded.
 */
#include "core/people/passkeys.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/gotext.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/identity/actor_role.h"
#include "core/identity/people.h"
#include "core/org/settings.h"
#include "core/people/session_length.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/access.h"
#include "store/db/passkeys.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// What the rotation approval's subject and body hold that matters here.
struct rotateSubject {
  std::string purpose;
  // JSON text of its own, carried as bytes inside the subject; ownerUse parses it in a second step
  // into rotateBody.
  Bytes body;
  std::string user;
};
BOOST_DESCRIBE_STRUCT(rotateSubject, (), (purpose, body, user))

struct rotateBody {
  std::string op;
  Bytes new_credential_id;
};
BOOST_DESCRIBE_STRUCT(rotateBody, (), (op, new_credential_id))

struct passkeyDetailFacts {
  std::string att_fmt;
  bool attested = false;
  std::optional<bool> backup_state;
  std::optional<bool> backup_eligible;
};
BOOST_DESCRIBE_STRUCT(passkeyDetailFacts, (), (att_fmt, attested, backup_state, backup_eligible))

struct passkeyRemoveDetail {
  std::string credential;  // lower-case hex
  std::string name;
  passkeyDetailFacts passkey;
  bool self = false;
  int64_t sessions_revoked = 0;
};
// The member names become the JSON keys of the audit detail, so renaming a member changes what the
// audit log holds.
BOOST_DESCRIBE_STRUCT(passkeyRemoveDetail, (), (credential, name, passkey, self, sessions_revoked))

// Runs fn over each org with the scope moved there, and moves the scope
// back to the request's org on every way out.
Status acrossOrgs(const Context& ctx, store::Tx& tx, std::string_view home,
                  const std::vector<std::string>& orgs,
                  const std::function<Status(const OrgID&)>& fn) {
  Status st = Ok();
  for (const std::string& org : orgs) {
    st = tx.Rescope(ctx, org);
    // Rescope takes only a text of the org id's form.
    if (st) st = fn(*OrgID::Parse(org));
    // The first failure stops the walk, but the scope is still moved back below.
    if (!st) break;
  }
  // Runs after a failure too. The walk's own error wins; a failure to move back is reported only
  // when every org went through.
  Status back = tx.Rescope(ctx, home);
  if (!st) return st;
  return back;
}

// Gives an empty text for a missing AAGUID or one that isn't 16 bytes long, and PersonPasskey
// leaves an empty aaguid out of its JSON.
std::string aaguidText(const std::optional<Bytes>& aaguid) {
  if (!aaguid || aaguid->size() != 16) return "";
  // Only the "aaguid" entry is read from the facts, so the other arguments don't matter here.
  PasskeyFacts f = passkeyFacts(*aaguid, std::nullopt, false, "");
  const std::string* s = std::get_if<std::string>(&f["aaguid"]);
  return s ? *s : "";
}

}  // namespace

// The checks on the person come before those on the caller, so even the person themselves is
// refused outside their home org or once removed.
Result<std::vector<std::string>> passkeyTarget(const Context& ctx, store::Tx& tx, const OrgID& org,
                                               const PersonID& user_id, std::string_view actor) {
  Result<db::User> u = db::GetUser(ctx, tx, user_id);
  if (!u) {
    if (Is(u.error(), store::kErrNoRows)) return std::unexpected(noSuchPerson(user_id));
    return std::unexpected(u.error());
  }
  std::vector<std::string> orgs = KORVEL_TRY(db::ListPersonOrgs(ctx, tx, user_id));
  if (u->removed_at) return std::unexpected(Refusef("{} was removed", user_id));
  // Tested before the home org is compared, so a visiting person gets this fuller message and not
  // the general one below.
  if (u->home_sub)
    return std::unexpected(
        Refusef("{}",
                "this person's home org is on another controller: a new computer, and its passkey "
                "for this org, come from the first visit run on that computer"));
  // A person with no home org compares as an empty text and is refused here.
  if (u->home_org.value_or("") != org.Text())
    return std::unexpected(Refusef("a person's passkeys are managed in their home org"));
  // The home org is added even when the person holds no role in it, so the scans over this list
  // cover it too. A person bound only in org B gets B, then the home org.
  if (std::ranges::find(orgs, org.Text()) == orgs.end()) orgs.emplace_back(org.Text());
  // The person needs no rank over themselves, so this return comes before the role checks.
  if (actor == "user:" + user_id.Text()) return orgs;

  const CallerRole* role = ActorRole(ctx);
  // A caller without a role in the context ranks 0.
  int rank = role ? role->Rank() : 0;
  KORVEL_TRY(acrossOrgs(ctx, tx, org, orgs, [&](const OrgID& o) -> Status {
    std::vector<db::UserBindingsRow> bindings =
        KORVEL_TRY(db::UserBindings(ctx, tx, {.org_id = o, .user_id = user_id}));
    for (const db::UserBindingsRow& b : bindings) {
      // An equal rank isn't enough: a tech can't manage another tech, while an admin can. The
      // Owner test stands apart from the rank, so no caller's role gets past it.
      if (b.role == Role::kOwner || RoleRank(b.role) >= rank)
        return Fail(Refusef(
            "only the person themselves, or someone above every role they hold (they are {} in "
            "{}), manages their passkeys; an Owner's are only their own (decision 206)",
            b.role, o));
    }
    return Ok();
  }));
  return orgs;
}

Result<OwnerUse> ownerUse(const Context& ctx, store::Tx& tx, const OrgID& org,
                          const std::vector<std::string>& orgs, const PersonID& user_id,
                          std::span<const uint8_t> credential_id) {
  OwnerUse out;
  Bytes cred(credential_id.begin(), credential_id.end());
  KORVEL_TRY(acrossOrgs(ctx, tx, org, orgs, [&](const OrgID& o) -> Status {
    for (const db::ListOwnerCredentialsRow& r : KORVEL_TRY(db::ListOwnerCredentials(ctx, tx, o))) {
      // The query returns the credentials of the whole org, so both the person and the credential
      // have to match.
      if (r.user_id == user_id.Text() && r.credential_id == cred) {
        out.owner.push_back(o.Text());
        // One match is enough; each org is named at most once.
        break;
      }
    }
    std::vector<json::RawJson> subjects =
        KORVEL_TRY(db::OwnerRotateSubjects(ctx, tx, {.org_id = o, .user_id = user_id}));
    for (const json::RawJson& s : subjects) {
      rotateSubject subject;
      rotateBody body;
      // An approval that can't be read fails the whole call, since it might name this very
      // credential. This is a plain error and not a policy refusal, and it stops the list as well
      // as a removal.
      if (!json::Unmarshal(s.text, &subject) || !json::Unmarshal(AsText(subject.body), &body))
        return Fail(fmt::format("an owner-rotate approval in {} doesn't parse", o));
      if (body.new_credential_id == cred) {
        out.rotating.push_back(o.Text());
        break;
      }
    }
    return Ok();
  }));
  return out;
}

Result<std::vector<PersonPasskey>> ListPersonPasskeys(Core& c, const Context& ctx, const OrgID& org,
                                                      const PersonID& user_id,
                                                      std::string_view actor) {
  std::vector<PersonPasskey> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Starts from an empty list, so running this function again wouldn't list a passkey twice.
    out.clear();
    std::vector<std::string> orgs = KORVEL_TRY(passkeyTarget(ctx, tx, org, user_id, actor));
    std::vector<db::ListUserPasskeysRow> rows = KORVEL_TRY(db::ListUserPasskeys(ctx, tx, user_id));
    for (db::ListUserPasskeysRow& r : rows) {
      // Walks all the person's orgs once for each passkey. Only the owner part is shown in the
      // list; rotations matter to removal alone.
      OwnerUse use = KORVEL_TRY(ownerUse(ctx, tx, org, orgs, user_id, r.credential_id));
      out.push_back({.credential_id = B64UrlEncode(r.credential_id),
                     .name = std::move(r.name),
                     .created_at = r.created_at,
                     .sign_count = r.sign_count,
                     .aaguid = aaguidText(r.aaguid),
                     .backup_eligible = r.backup_eligible,
                     .backup_state = r.backup_state,
                     .owner_in = std::move(use.owner)});
    }
    return Ok();
  }));
  return out;
}

Result<RemovedPasskey> RemovePersonPasskey(Core& c, const Context& ctx, const OrgID& org,
                                           const PersonID& user_id, std::string_view token,
                                           std::span<const uint8_t> credential_id,
                                           std::string_view actor) {
  bool self = actor == "user:" + user_id.Text();
  // The session to spare is named only when the person acts for themselves and gave a token.
  // Otherwise it is empty and every session of the person ends.
  std::string keep = self && !token.empty() ? SessionID(token) : "";
  Bytes cred(credential_id.begin(), credential_id.end());
  RemovedPasskey out{.user = user_id.Text(), .credential_id = B64UrlEncode(cred)};
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Every passkey row of the person stays locked until the commit, so two
    // removals run one after the other and the count below holds.
    std::vector<Bytes> held = KORVEL_TRY(db::LockUserPasskeys(ctx, tx, user_id));
    std::vector<std::string> orgs = KORVEL_TRY(passkeyTarget(ctx, tx, org, user_id, actor));
    OwnerUse use = KORVEL_TRY(ownerUse(ctx, tx, org, orgs, user_id, cred));
    if (!use.owner.empty())
      return Fail(
          Refusef("that passkey is an Owner passkey (in {}): replace it with korvel owner rotate "
                  "(decision 468), never remove it",
                  FormatList(use.owner)));
    if (!use.rotating.empty())
      return Fail(Refusef(
          "an owner rotate in {} is making that passkey the Owner passkey: finish it, or deny "
          "its approval (korvel approval deny), first",
          FormatList(use.rotating)));
    // Comes before the count, so an unknown id is reported as not found even when the person has a
    // single passkey.
    if (std::ranges::find(held, cred) == held.end())
      return Fail(Error::Wrap(
          kErrNotFound,
          fmt::format("{} has no passkey with that credential id (korvel user passkey list)",
                      user_id)));
    // The passkey to remove is known to be among those held, so two held leave one and one held
    // would leave none.
    if (held.size() < 2)
      return Fail(Refusef(
          "that is {}'s last passkey: register another first (korvel user add-device), then "
          "remove this one",
          user_id));
    // Read before the delete, because the result and the audit entry need its name and facts.
    db::Passkey pk = KORVEL_TRY(db::GetPasskey(ctx, tx, cred));
    out.name = pk.name;
    int64_t gone =
        KORVEL_TRY(db::DeleteUserPasskey(ctx, tx, {.credential_id = cred, .user_id = out.user}));
    // Anything but one deleted row fails the call, so no removal is reported that didn't take
    // place.
    if (gone != 1)
      return Fail(Error::Wrap(kErrNotFound,
                              fmt::format("{} has no passkey with that credential id", user_id)));
    out.sessions_revoked =
        KORVEL_TRY(db::RevokeOtherSessions(ctx, tx, {.user_id = out.user, .keep = keep}));
    // The count was taken under the lock, before the delete, hence the one less.
    out.passkeys_left = static_cast<int64_t>(held.size()) - 1;
    // The spared session may have stepped up with this passkey; without the reset that step-up
    // would outlive the credential.
    KORVEL_TRY(db::ResetCredSessionPasskeys(ctx, tx, {.user_id = out.user, .passkey_cred = cred}));
    Audit(ctx, tx, actor, "user.passkey.remove", user_id,
          passkeyRemoveDetail{.credential = HexEncode(cred),
                              .name = pk.name,
                              .passkey = {.att_fmt = pk.att_fmt,
                                          .attested = pk.attested,
                                          .backup_state = pk.backup_state,
                                          .backup_eligible = pk.backup_eligible},
                              .self = self,
                              .sessions_revoked = out.sessions_revoked});
    return Ok();
  }));
  out.next =
      "the passkey signs in and steps up to nothing now; its admin device stays approved: if that "
      "machine went too, korvel admin-device revoke";
  // Reached only when the transaction succeeded. People aren't notified of their own removals, and
  // a dry run notifies nobody.
  if (!self && !store::IsDryRun(ctx)) {
    c.Integrations->Notify(
        ctx, org, "passkey-remove",
        fmt::format("{} removed the passkey {} from {}'s account ({} sessions ended)", actor,
                    Quote(out.name), personLabel(c, ctx, user_id), out.sessions_revoked));
  }
  return out;
}

}  // namespace korvel::core
