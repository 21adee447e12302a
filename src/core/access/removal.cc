/*
 * Reads an org's people, trust rules and admin devices, and takes a person out of a set of orgs.
 * Org data is read or changed in a transaction scoped to that org, while user, session and
 * identity rows go through unscoped ones. A removal moves through stages: an Owner check over the
 * given orgs, one transaction per org that deletes bindings and revokes admin devices, the tech
 * revocation of the kids gathered there, a last transaction for the person as a whole, and then
 * the notices. A stage that has committed isn't undone when a later one fails. A rerun therefore
 * works out from the stored rows what is still unfinished.
 */
#include "core/access/removal.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/admin_device_state.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "core/access/tech_decide.h"
#include "core/core.h"
#include "core/org/homenotice.h"
#include "core/people/apikeys.h"
#include "core/people/session_length.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/access.h"
#include "store/db/core.h"
#include "store/db/models_access.h"
#include "store/db/people.h"
#include "store/db/tech.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// What follows the prefix is the rule's id, so the source "oidc-rule:r1" belongs to rule r1.
constexpr std::string_view kRulePrefix = "oidc-rule:";

// Both removal passes use this, so an Owner gets the same refusal whichever pass meets the
// binding.
Error ownerRefusal(std::string_view user, std::string_view org) {
  return Refusef(
      "{} is an Owner of {}: an Owner is removed first by korvel owner unbind (another Owner "
      "approves), then user remove",
      user, org);
}

// True for an outside person: one with a home in another org whose roles here all come from rules.
// One direct role is enough to make it false, and so is having no home org. An empty role list
// would count as true, but ListPeople builds a person only from at least one binding.
bool heldOnlyByRules(const Person& p, std::string_view org) {
  if (p.home_org.empty() || p.home_org == org) return false;
  return std::ranges::all_of(p.roles,
                             [](const PersonRole& r) { return r.source.starts_with(kRulePrefix); });
}

// The kids of the person's tech devices in the transaction's org that the
// tech revocation must still see: live tech devices, then outside tech
// devices without a tech-device row.
Result<std::vector<std::string>> techKids(const Context& ctx, store::Tx& tx,
                                          const db::OrgAndUser& who) {
  std::vector<std::string> kids = KORVEL_TRY(db::UserTechDevices(ctx, tx, who));
  std::vector<std::string> outside = KORVEL_TRY(db::UserOutsideTechDevices(ctx, tx, who));
  kids.insert(kids.end(), outside.begin(), outside.end());
  return kids;
}

// The JSON detail of a "user.remove" audit line. An ordinary removal leaves note empty, and the
// key is then omitted.
struct removalDetail {
  std::vector<Role> roles;
  int64_t admin_devices = 0;
  int64_t tech_devices = 0;
  std::string note;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"note"};
};
BOOST_DESCRIBE_STRUCT(removalDetail, (), (roles, admin_devices, tech_devices, note))

// One org of the second pass. No line when the person holds no binding and
// nothing of theirs is live there; an org whose bindings went in an earlier,
// failed run but whose devices are still live is finished now.
Result<std::optional<RemovedFrom>> removeFromOrg(Core& c, const Context& ctx, const OrgID& org,
                                                 std::string_view user, std::string_view actor,
                                                 std::vector<std::string>& kids) {
  std::optional<RemovedFrom> line;
  std::vector<std::string> found;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // These two live outside the callback, so clearing them first keeps results of an earlier run
    // of it from mixing in.
    line.reset();
    found.clear();
    db::OrgAndUser who{.org_id = org, .user_id = std::string(user)};
    std::vector<db::UserBindingsRow> bindings =
        KORVEL_TRY(db::UserBindings(ctx, tx, {.org_id = org, .user_id = NamedPerson(user)}));
    // No bindings means either nothing to do here or an earlier run that stopped after the roles
    // were deleted. Devices that are still live tell the two apart.
    bool finishing = bindings.empty();
    if (finishing) {
      int64_t live = KORVEL_TRY(db::CountLiveUserAdminDevices(ctx, tx, who));
      found = KORVEL_TRY(techKids(ctx, tx, who));
      // The line stays unset, which the caller takes as nothing removed here, and no audit line is
      // written.
      if (live == 0 && found.empty()) return Ok();
    }
    RemovedFrom out{.org = std::string(org)};
    for (const db::UserBindingsRow& b : bindings) {
      // Checked again although RemovePerson's first pass did so, because that pass ran in other
      // transactions and an Owner binding may have been added since. It comes before the delete,
      // so this org stays unchanged.
      if (b.role == Role::kOwner) return Fail(ownerRefusal(user, org));
      // A role can be held by several bindings, such as viewer directly and viewer by a rule, and
      // is reported once.
      if (std::ranges::find(out.roles, b.role) == out.roles.end()) out.roles.push_back(b.role);
    }
    KORVEL_TRY(db::DeleteUserBindings(ctx, tx, who));
    // Runs after the delete and in the same transaction, so it works on the bindings as they are
    // without this person.
    KORVEL_TRY(keysFollowCreators(ctx, tx, actor, "the person was removed from the org"));
    out.admin_devices = KORVEL_TRY(db::RevokeUserAdminDevices(ctx, tx, who));
    // The tech devices are only collected here. RemovePerson revokes them after this transaction
    // has committed, so they are still live if the run stops in between, and that is how a rerun
    // finds them.
    if (!finishing) found = KORVEL_TRY(techKids(ctx, tx, who));
    out.tech_devices = static_cast<int64_t>(found.size());
    Audit(ctx, tx, actor, "user.remove", user,
          removalDetail{.roles = out.roles,
                        .admin_devices = out.admin_devices,
                        .tech_devices = out.tech_devices,
                        .note = finishing ? "finishes an earlier removal that stopped after the "
                                            "person's roles here were gone"
                                          : ""});
    line = std::move(out);
    return Ok();
  }));
  // Reached only once the transaction has succeeded. On a failure the caller's list is left as it
  // was.
  kids = std::move(found);
  return line;
}

}  // namespace

// Joins two reads: the bindings from the org's own transaction, then the user rows for the ids
// found there from an unscoped one.
Result<std::vector<Person>> ListPeople(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<db::RoleBinding> bindings;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    bindings = KORVEL_TRY(db::ListRoleBindings(ctx, tx, org));
    return Ok();
  }));
  std::map<std::string, std::vector<PersonRole>, std::less<>> roles;
  std::vector<std::string> ids;
  for (db::RoleBinding& b : bindings) {
    auto [it, fresh] = roles.try_emplace(b.user_id);
    // A user with several bindings enters the id list once, while each binding still adds its role
    // in the order read.
    if (fresh) ids.push_back(b.user_id);
    it->second.push_back({.role = std::move(b.role), .source = std::move(b.source)});
  }
  std::vector<db::ListPeopleRow> rows;
  // An org without bindings skips the second read and gives an empty list.
  if (!ids.empty()) {
    KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      rows = KORVEL_TRY(db::ListPeople(ctx, tx, ids));
      return Ok();
    }));
  }
  std::vector<Person> out;
  out.reserve(rows.size());
  for (db::ListPeopleRow& r : rows) {
    // The id is copied, not moved, because it is still needed below as the key that fetches the
    // roles.
    out.push_back({.id = r.id,
                   .name = std::move(r.display_name),
                   .ident = std::move(r.ident),
                   .home_org = r.home_org.value_or(""),
                   .roles = std::move(roles[r.id])});
  }
  return out;
}

// Counts the people per rule first, then attaches the counts to the org's rules. A rule id found
// only on bindings gives no line, and a rule nobody holds keeps its zero counts.
Result<People> ListPeopleView(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<Person> people = KORVEL_TRY(ListPeople(c, ctx, org));
  std::vector<db::OidcTrustRule> rules;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rules = KORVEL_TRY(db::ListOIDCRules(ctx, tx, org));
    return Ok();
  }));
  struct counts {
    int64_t people = 0;
    int64_t outside = 0;
    // A set, so two outside people from the same org give one partner, and the partners come out
    // sorted by org id.
    std::set<std::string> partners;
  };
  std::map<std::string, counts, std::less<>> byRule;
  People out;
  for (Person& p : people) {
    bool outside = heldOnlyByRules(p, org);
    std::set<std::string_view> seen;
    for (const PersonRole& r : p.roles) {
      if (!r.source.starts_with(kRulePrefix)) continue;
      std::string_view rule = std::string_view(r.source).substr(kRulePrefix.size());
      // A person with two roles from the same rule counts once for it, but counts once for each
      // different rule. The views in seen point into p.roles, which must therefore stay in place
      // during this loop.
      if (!seen.insert(rule).second) continue;
      counts& n = byRule[std::string(rule)];
      if (outside) {
        ++n.outside;
        n.partners.insert(p.home_org);
      } else {
        ++n.people;
      }
    }
    // Outside people appear only in the rule counts. With one home member and two visitors on r1,
    // the page lists the member, and r1 shows 1 and 2.
    if (!outside)
      out.people.push_back({.id = std::move(p.id), .name = std::move(p.name), .roles = p.roles});
  }
  for (db::OidcTrustRule& r : rules) {
    RuleLine line{.id = r.id,
                  .issuer = std::move(r.issuer),
                  .claim = std::move(r.claim),
                  .value = std::move(r.value),
                  .role = std::move(r.role)};
    if (auto it = byRule.find(r.id); it != byRule.end()) {
      line.people = it->second.people;
      line.outside_people = it->second.outside;
      for (const std::string& o : it->second.partners) line.partners.push_back({.org = o});
    }
    out.rules.push_back(std::move(line));
  }
  return out;
}

Result<std::vector<AdminDeviceView>> ListAdminDevices(Core& c, const Context& ctx,
                                                      const OrgID& org) {
  std::vector<db::AdminDevice> rows;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::ListAdminDevices(ctx, tx, org));
    return Ok();
  }));
  // Read once, so all rows are judged against the same instant.
  Time now = Clock(c);
  std::vector<AdminDeviceView> out;
  out.reserve(rows.size());
  for (db::AdminDevice& r : rows) {
    // A pending request past its end shows as expired; either carries its end.
    const bool dated = r.status == AdminDeviceStatus::kPending;
    // The end itself already counts as expired: a pending request ending exactly now shows
    // "expired", one ending a second later "pending". Only the view changes, not the stored
    // status.
    std::string status = dated && r.expires_at && *r.expires_at <= now ? "expired" : Text(r.status);
    AdminDeviceView v{.org_id = r.org_id.Text(),
                      .kid = std::move(r.kid),
                      .user_id = std::move(r.user_id),
                      .status = std::move(status),
                      .approved_by = std::move(r.approved_by),
                      .created_at = r.created_at,
                      .updated_at = r.updated_at,
                      .name = std::move(r.name),
                      .os = std::move(r.os),
                      .ip = std::move(r.ip),
                      .passkey = std::move(r.passkey),
                      .expires_at = dated ? r.expires_at : std::nullopt,
                      .invited_by = std::move(r.invited_by),
                      .outside_local = std::move(r.outside_local),
                      .outside_home = std::move(r.outside_home),
                      .local_until = r.local_until};
    // A person who can't be read leaves the names empty; the list stands.
    Status read = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      // The names are set only after the read has succeeded, so a failed one can't leave half a
      // person in the view.
      db::User u = KORVEL_TRY(db::GetUser(ctx, tx, NamedPerson(v.user_id)));
      v.person_name = std::move(u.display_name);
      v.person_ident = std::move(u.ident);
      return Ok();
    });
    (void)read;
    out.push_back(std::move(v));
  }
  return out;
}

Error RemovePersonNotFound(std::string_view person_as_typed) {
  return Error::Wrap(kErrNotFound, fmt::format("person {}", person_as_typed));
}

// Errors leave through fail, which hands back the orgs finished so far together with the error.
RemoveOutcome RemovePerson(Core& c, const Context& ctx, const std::vector<OrgID>& orgs,
                           const PersonID& user_id, std::string_view actor) {
  RemoveOutcome out;
  out.result.user = std::string(user_id);
  // Moves out away, so its result has to be returned at once and out not used afterwards.
  auto fail = [&](Error e) {
    out.status = Fail(std::move(e));
    return std::move(out);
  };

  // The state before this run. The removed_at and home_org read here later decide whether a rerun
  // has work left and whether the person leaves home.
  db::User person;
  Status read = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    person = KORVEL_TRY(db::GetUser(ctx, tx, user_id));
    return Ok();
  });
  if (!read) return fail(RemovePersonNotFound(user_id));

  // First pass, changing nothing: an Owner anywhere refuses everywhere.
  for (const OrgID& org : orgs) {
    Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      for (const db::UserBindingsRow& b :
           KORVEL_TRY(db::UserBindings(ctx, tx, {.org_id = org, .user_id = user_id})))
        if (b.role == Role::kOwner) return Fail(ownerRefusal(user_id, org));
      return Ok();
    });
    if (!st) return fail(st.error());
  }

  // Second pass, one transaction per org.
  std::map<OrgID, std::vector<std::string>> kids;
  for (const OrgID& org : orgs) {
    std::vector<std::string> found;
    Result<std::optional<RemovedFrom>> line = removeFromOrg(c, ctx, org, user_id, actor, found);
    // Returns before the tech revocation, also for orgs already finished. Their tech devices are
    // still live, so the next run picks those orgs up again.
    if (!line) return fail(line.error());
    if (!*line) continue;
    out.result.from.push_back(std::move(**line));
    if (!found.empty()) kids[org] = std::move(found);
  }

  const std::string home = person.home_org.value_or("");
  // A home not of an org's form is held nowhere here.
  const std::optional<OrgID> home_id = OrgID::Parse(home);
  const bool homeGiven = home_id && std::ranges::find(orgs, *home_id) != orgs.end();
  std::vector<std::string> left;
  if (out.result.from.empty()) {
    // Nothing held here. An earlier run that stopped after the roles went
    // left something to finish: a person with no role anywhere who isn't
    // marked gone, or, removed from their home org, sessions still live.
    int64_t unrevoked = 0;
    Status st = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      left = KORVEL_TRY(db::ListPersonOrgs(ctx, tx, user_id));
      if (homeGiven) unrevoked = KORVEL_TRY(db::CountUnrevokedUserSessions(ctx, tx, user_id));
      return Ok();
    });
    if (!st) return fail(st.error());
    // Someone who still holds a role in an org outside the list, with no sessions left to end,
    // gets "not found". Someone without roles and without removed_at goes on to the final
    // transaction.
    const bool unfinishedGone = left.empty() && !person.removed_at;
    if (!unfinishedGone && unrevoked == 0)
      return fail(Error::Wrap(kErrNotFound,
                              fmt::format("{} holds no role in an org you administer", user_id)));
  }

  if (!kids.empty()) {
    for (const auto& [org, list] : kids) {
      for (const std::string& kid : list) {
        // Stops at the first failure. The kids not yet revoked are found again by a rerun, since
        // their orgs then have live tech devices but no bindings.
        Status st = TechRevoke(c, ctx, org, ids::Named<KeyID>(kid), user_id, actor);
        if (!st) return fail(st.error());
      }
    }
  }

  // Home is left either by a line for it in this run, or by a rerun with no lines at all that got
  // past the check above. If only other orgs gave lines, home had nothing to remove and the
  // sessions aren't ended on its account.
  bool leftHome =
      homeGiven &&
      (std::ranges::any_of(out.result.from, [&](const RemovedFrom& f) { return f.org == home; }) ||
       out.result.from.empty());
  Status final = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // Read again inside this transaction, so whether the person is gone is decided on the bindings
    // as they stand now.
    left = KORVEL_TRY(db::ListPersonOrgs(ctx, tx, user_id));
    bool gone = left.empty();
    if (gone) {
      // The user row stays and is only marked. The mark shares a transaction with the deletes and
      // the session revocation, so if one of them fails, removed_at stays unset and a rerun sees
      // the job as unfinished.
      KORVEL_TRY(
          db::MarkUserRemoved(ctx, tx, {.id = std::string(user_id), .removed_at = Clock(c)}));
      KORVEL_TRY(db::DeleteUserPasskeys(ctx, tx, std::string(user_id)));
      KORVEL_TRY(db::DeleteUserIdentities(ctx, tx, std::string(user_id)));
    }
    out.result.gone = gone;
    // A home text that isn't an org id counts as elsewhere without asking homeElsewhere, so no org
    // transaction is opened for it.
    bool elsewhere = !home.empty() && (!home_id || KORVEL_TRY(homeElsewhere(c, ctx, home_id)));
    if (gone && !home.empty() && !elsewhere) {
      KORVEL_TRY(c.DB->InOrg(ctx, home, [&](store::Tx& htx) -> Status {
        return db::DeleteOpenAddDeviceInvites(
            ctx, htx, {.org_id = htx.Org(), .user_id = std::string(user_id)});
      }));
    }
    // Ends the person's sessions in all orgs, not just the ones removed from. Losing a role
    // outside home while keeping another one ends none.
    if (gone || leftHome) KORVEL_TRY(db::RevokeUserSessions(ctx, tx, std::string(user_id)));
    return Ok();
  });
  if (!final) {
    // The callback may have set gone before it failed, but the mark was rolled back with it.
    out.result.gone = false;
    return fail(final.error());
  }
  if (std::optional<OrgID> h = OrgID::Parse(home); leftHome && h)
    homeChanged(c, ctx, *h, std::nullopt, user_id, true);
  // Sent after the last transaction, so a run that stopped earlier notifies nobody, and neither
  // does a dry run.
  if (!store::IsDryRun(ctx)) {
    std::string text =
        fmt::format("{} removed {} ({}; {})", actor, user_id, person.display_name, person.ident);
    // Each org the removal was written in: the store took it, so it is of its form.
    for (const RemovedFrom& f : out.result.from)
      if (std::optional<OrgID> o = OrgID::Parse(f.org))
        c.Integrations->Notify(ctx, *o, "user-removed", text);
  }
  return out;
}

// A token without a session and a failed read both give an empty list, so the caller can't tell
// them from a session without orgs.
std::vector<std::string> SessionOrgs(Core& c, const Context& ctx, std::string_view token) {
  std::vector<std::string> out;
  Status st = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    db::Session s = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(token)));
    out = std::move(s.org_ids);
    return Ok();
  });
  if (!st) return {};
  return out;
}

}  // namespace korvel::core
