/*
 * Decides whether a computer's key may be used for tech connect in an org, and whether that rests
 * on the org's own row or on the person's home org. The home is asked first, outside a
 * transaction, and its answer is handed to techStanding, which weighs it against the org's rows
 * inside the caller's transaction. Registration shares the ask, the home-only test and the advice
 * text. The two hook makers wrap the same questions for a later check and turn a failed lookup
 * into the answer that denies.
 */
#include "core/access/tech_standing.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/org_status.h"
#include "base/tech_device_state.h"
#include "core/identity/access.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/identity/homestatus.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "store/db/access.h"
#include "store/db/orgs.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace tech_standing {

// Whether err is the store's no-rows error.
bool noRows(const Error& err) { return Is(err, store::kErrNoRows); }

// The person's row in org; none when there is no row.
Result<std::optional<db::TechDevice>> techRow(const Context& ctx, store::Tx& tx, const OrgID& org,
                                              store::EmptyIfNone<KeyID> kid,
                                              store::EmptyIfNone<PersonID> user_id) {
  // A missing row becomes an empty optional and other store errors stay errors, so callers can't
  // mistake a failed read for an unregistered key.
  Result<db::TechDevice> r =
      db::GetTechDevice(ctx, tx, {.org_id = org, .kid = kid, .user_id = user_id});
  if (!r) {
    if (noRows(r.error())) return std::optional<db::TechDevice>{};
    return Fail(r.error());
  }
  return std::optional<db::TechDevice>{std::move(*r)};
}

// Whether org blocks the computer kid for tech connect.
Result<bool> blocked(const Context& ctx, store::Tx& tx, const OrgID& org, std::string_view kid) {
  // The row's existence is the whole answer. A read failure is passed on, since reading it as
  // false would let a blocked computer through.
  Result<db::TechDeviceBlock> b =
      db::GetTechDeviceBlock(ctx, tx, {.org_id = org, .kid = std::string(kid)});
  if (!b) {
    if (noRows(b.error())) return false;
    return Fail(b.error());
  }
  return true;
}

}  // namespace tech_standing

Error NotHomeApproved(std::string reason) {
  // Copied before reason is moved: the arguments below are evaluated in no fixed order, so one
  // string can't serve both the message and the payload.
  std::string text = reason;
  return Error::Typed(std::move(text), NotHomeApprovedError{std::move(reason)}, {kErrRefused});
}

bool canTech(Role role) { return Covers(role, Role::kTech); }

Result<std::vector<Role>> techRoles(const Context& ctx, store::Tx& tx, const Proof& p) {
  // The first source that applies wins and nothing is merged. SSO claims with an empty role list
  // answer empty; they don't fall back to the role bindings stored here.
  if (!p.Roles.empty()) return p.Roles;
  if (p.OIDC) return p.OIDC->Roles;
  std::vector<Role> out;
  for (const db::UserRolesRow& r :
       KORVEL_TRY(db::UserRoles(ctx, tx, {.org_id = tx.Org(), .user_id = NamedPerson(p.UserID)})))
    out.push_back(r.role);
  return out;
}

Result<std::optional<db::TechDevice>> techRowOf(const Context& ctx, store::Tx& tx, const OrgID& org,
                                                std::string_view kid, std::string_view user) {
  // A text that isn't of its id's form answers none without a query and isn't reported as an
  // error.
  Result<std::optional<KeyID>> k = ids::KnownOrNone<KeyID>("key id", kid);
  Result<std::optional<PersonID>> u = ids::KnownOrNone<PersonID>("person id", user);
  if (!k || !u) return std::optional<db::TechDevice>();
  return tech_standing::techRow(ctx, tx, org, *k, *u);
}

Status refuseRetiredKey(const Context& ctx, store::Tx& tx, const OrgID& org, const KeyID& kid) {
  bool retired = KORVEL_TRY(db::IsRetiredKey(ctx, tx, {.org_id = org, .kid = kid}));
  if (retired)
    return Fail(
        Refusef("this org released this computer's key: the machine joins again with a fresh key"));
  return Ok();
}

// Success with an empty optional means the org's own row carries the key, success with an id means
// that home does, and every refusal is an error. The block, the retired key and a revoked row are
// tested before home_approved is looked at, so a home's yes can't undo what this org decided.
Result<std::optional<OrgID>> techStanding(Core&, const Context& ctx, store::Tx& tx,
                                          const OrgID& org, const KeyID& kid,
                                          const PersonID& user_id,
                                          const std::optional<OrgID>& home_approved, bool home_only,
                                          bool home_elsewhere, Time now) {
  if (KORVEL_TRY(tech_standing::blocked(ctx, tx, org, kid)))
    return Fail(Refusef("this org blocked this computer for tech connect"));
  KORVEL_TRY(refuseRetiredKey(ctx, tx, org, kid));
  std::optional<db::TechDevice> row =
      KORVEL_TRY(tech_standing::techRow(ctx, tx, org, kid, user_id));
  bool local = row && row->outside_local.has_value();
  // The switch matters only to rows with outside_local, so it is read just for them and the
  // default of true has no effect on others.
  bool switch_on = true;
  if (local) switch_on = KORVEL_TRY(localSwitchOnTx(ctx, tx, now));

  if (row && row->status == TechDeviceStatus::kRevoked) {
    // Both cases refuse; the marker only picks the text that tells the person which org can lift
    // it.
    if (row->outside_local == "home-revoked")
      return Fail(Refusef("{}",
                          "your home org revoked this device while this org's local approval "
                          "stood: only your home org can lift it"));
    return Fail(Refusef("this org revoked this tech device"));
  }
  // A row with outside_local counts even for a home-only person, but only before local_until: with
  // an end of 12:00 it still counts at 11:59 and has lapsed at exactly 12:00. Without local_until
  // it has no end.
  bool counts = row && row->status == TechDeviceStatus::kApproved && (!home_only || local) &&
                !(local && row->local_until && now >= *row->local_until);
  if (counts && (!local || switch_on) && !home_elsewhere) return std::optional<OrgID>();
  // Reached when the own row is missing, pending, lapsed or doesn't count for this person. The
  // home's approval then carries the key by itself.
  if (home_approved) return home_approved;
  // From here on the key is refused and the branches only choose the reason. This one must stay
  // first, because the later ones dereference row.
  if (!row)
    return Fail(NotHomeApproved(
        "this key isn't a tech device in this org, nor approved for tech connect in your home "
        "org (tech-register there first)"));
  if (home_only && !local)
    return Fail(NotHomeApproved(
        "this org's own approval doesn't count for a person from another org: their home org "
        "approves the computer (register it there first)"));
  if (home_elsewhere && row->status == TechDeviceStatus::kApproved)
    return Fail(NotHomeApproved(
        "this org's local approval doesn't count for a person whose home org is on another "
        "controller: their home org's yes does"));
  // An approved row that gets this far has outside_local, and either local_until has passed or the
  // switch is off: an ordinary one was accepted above or refused as home-only.
  if (row->status == TechDeviceStatus::kApproved)
    return Fail(
        Refusef("this org's local approval of this tech device lapsed (outside_local_approval): "
                "it waits for the home org's answer, or a new local approval here"));
  if (row->status == TechDeviceStatus::kPending && local)
    return Fail(Refusef("{}",
                        "couldn't reach your home org; your device is waiting for approval in "
                        "this org (by one of its own Owners or Admins)"));
  return Fail(Refusef("the tech device is {}: an Admin approves it first", row->status));
}

Result<bool> homeTechRow(Core& c, const Context& ctx, const OrgID& home, const KeyID& kid,
                         const PersonID& user_id) {
  // Early returns leave this false, so an inactive org, a block or a retired key reads as not
  // approved. Only a failed read gives an error.
  bool approves = false;
  KORVEL_TRY(c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, home));
    if (o.status != OrgStatus::kActive) return Ok();
    if (KORVEL_TRY(tech_standing::blocked(ctx, tx, home, kid))) return Ok();
    if (KORVEL_TRY(db::IsRetiredKey(ctx, tx, {.org_id = home, .kid = kid}))) return Ok();
    std::optional<db::TechDevice> row =
        KORVEL_TRY(tech_standing::techRow(ctx, tx, home, kid, user_id));
    approves = row && row->status == TechDeviceStatus::kApproved;
    return Ok();
  }));
  return approves;
}

Result<std::optional<OrgID>> homeTechAsk(Core& c, const Context& ctx, HomeAsk ask) {
  if (!ask.UserID) return Fail(store::kErrNoRows);  // no account has no id
  HomeOfAccount h = KORVEL_TRY(homeOf(c, ctx, *ask.UserID));
  // A person without a home, or whose home is the asking org, has no outside approval to look for,
  // so the org's own row decides.
  if (h.Home.empty() || ids::TextIs(h.Home, ask.Org)) return std::optional<OrgID>();
  // Must be set before the callback below can run, since it dereferences ask.Home.
  ask.Home = KORVEL_TRY(ids::Known<OrgID>("org id", h.Home));  // the account's row
  ask.HomeSub = h.Sub;
  bool ran = false;
  std::optional<Error> failed;
  // Handed to homeStatus, which decides whether this instance's own rows are consulted; ran
  // records that they were. It captures locals by reference, so it mustn't be kept beyond this
  // call.
  auto local = [&]() -> std::string {
    ran = true;
    // No row holds a key or a person not of its form: the home has none.
    if (!ask.Kid || !ask.UserID) return "none";
    Result<bool> ok = homeTechRow(c, ctx, *ask.Home, *ask.Kid, *ask.UserID);
    if (!ok) {
      // The callback can return only a word, so the error is kept aside and none stands in until
      // the check after homeStatus.
      failed = ok.error();
      return "none";
    }
    return *ok ? "approved" : "none";
  };
  std::string verdict = homeStatus(c, ctx, local, ask);
  // A home row that couldn't be read is this instance's failure, not the
  // home's word: unless the home answers by statement, say so.
  if (ran && failed && !homeHeard(c, ctx, ask.Org, ask.Home)) return Fail(*failed);
  // A verdict other than approved gives no home, which callers treat as no approval and not as a
  // failure.
  if (verdict == "approved") return ask.Home;
  return std::optional<OrgID>();
}

bool techHomeOnly(Core& c, const Context& ctx, const OrgID& org, const std::optional<OrgID>& home,
                  std::string_view home_sub) {
  // A person at home, or without a home, is judged by this org's own rows. For an outside person a
  // subject settles it at once, and homeHeard is asked only when there is none.
  if (!home || *home == org) return false;
  return !home_sub.empty() || homeHeard(c, ctx, org, *home);
}

std::function<bool(const PersonID& user_id)> TechHomeOnly(Core& c, const Context& ctx,
                                                          const OrgID& org) {
  // The hook copies org but holds c and ctx by reference, so it mustn't outlive either of them.
  return [&c, ctx, org](const PersonID& user_id) {
    Result<HomeOfAccount> h = homeOf(c, ctx, user_id);
    // An unreadable home counts as home-only, so a local row never stands on it.
    if (!h) return true;
    Result<std::optional<OrgID>> home = ids::KnownOrNone<OrgID>("org id", h->Home);
    // A home id that isn't of its form is treated like an unreadable home.
    if (!home) return true;
    return techHomeOnly(c, ctx, org, *home, h->Sub);
  };
}

std::function<bool(const OrgID& home, const PersonID& user_id)> HomeTech(Core& c,
                                                                         const Context& ctx,
                                                                         const OrgID& org,
                                                                         const KeyID& kid) {
  return [&c, ctx, org, kid](const OrgID& home, const PersonID& user_id) {
    // The home is asked anew on each call, so an approval withdrawn since the mint can show up
    // here.
    Result<std::optional<OrgID>> got = homeTechAsk(
        c, ctx,
        {.Org = org, .Kid = kid, .UserID = user_id, .Kind = HomeAskKind::kTech, .Quick = true});
    // The approving home must be the one named: if a certificate rests on home A and the person's
    // home is now B, B's yes gives false. A failed ask gives false too.
    return got && *got == home;
  };
}

std::string techHomeFirst(Core& c, const Context& ctx, const OrgID& org,
                          const std::optional<OrgID>& home, std::string_view home_sub) {
  std::string label = orgLabel(c, ctx, home);
  // With a subject the home is on another controller, so the text adds the visit that makes its
  // yes count here and names both orgs.
  if (home && !home_sub.empty())
    return fmt::format(
        "Register this computer for tech connect in {0} once (its SSO or an Admin of {0} approves "
        "it there), then visit {1} from it once for tech connect: {0}'s yes counts here from that "
        "visit",
        label, orgLabel(c, ctx, org));
  return fmt::format(
      "Register this computer for tech connect in {0} once: its SSO or an Admin of {0} approves "
      "it there, and then it counts here and in every org you work in",
      label);
}

// Failures and cases that don't apply both come back as nothing, so a caller can't tell an
// unreachable home from an approver who belongs to this org.
std::optional<HomeAnswer> approverHomeAnswer(Core& c, const Context& ctx, const OrgID& org,
                                             const std::optional<PersonID>& approver,
                                             const std::optional<KeyID>& kid) {
  // May be null, which means no signed answers can be had here.
  const ports::SignedHomes* homes = c.Home->Signed();
  if (!approver || !kid || !homes) return std::nullopt;
  Result<HomeOfAccount> h = homeOf(c, ctx, *approver);
  if (!h || h->Home.empty() || h->Home == org.Text()) return std::nullopt;
  // The approver's own key is asked about, so the current request's proof
  // (the tech's) must not go with the question: the ask carries none.
  Result<HomeAnswer> got = homes->HomeApproval(ctx, {.Org = org,
                                                     .Home = OrgID::Parse(h->Home),
                                                     .Kid = kid,
                                                     .UserID = approver,
                                                     .Kind = HomeAskKind::kAdmin,
                                                     .HomeSub = h->Sub,
                                                     .Fresh = true});
  // An answer without its request is dropped, so a caller that gets one can rely on Request being
  // filled.
  if (!got || got->Request.empty()) return std::nullopt;
  return std::move(*got);
}

}  // namespace korvel::core
