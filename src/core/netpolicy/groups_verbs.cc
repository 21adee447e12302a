/*
 * Changes an org's tag list: adds a tag, describes it, and sets whether Techs may apply it, one at
 * a time or as a whole through a JSON list. The three group verbs share one shape: inside a single
 * org transaction they pass V0Guard, check the tag, write, read the row back and record an audit
 * entry. Turning Techs on first goes through blockedIn, which refuses tags that grants or egress
 * scopes rely on. Wherever the Techs flag may have changed, syncTechMintable runs after the
 * writes.
 */
#include "core/netpolicy/groups_verbs.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/groups_list.h"
#include "core/org/v0guard.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/groups.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::vector<std::string>);

namespace korvel::core {

namespace db = store::db;

namespace groups_verbs_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// What the audit entry of a create records, including whether confirm was given, which the tag's
// row doesn't keep.
struct createDetail {
  std::string description;
  bool techs_may_apply = false;
  bool confirm = false;
};
// Boost.Describe knows just the members named here, so a field added to the struct has to be added
// to this list as well.
BOOST_DESCRIBE_STRUCT(createDetail, (), (description, techs_may_apply, confirm))

struct describeDetail {
  std::string description;
};
BOOST_DESCRIBE_STRUCT(describeDetail, (), (description))

struct setDetail {
  bool techs_may_apply = false;
};
BOOST_DESCRIBE_STRUCT(setDetail, (), (techs_may_apply))

Status descriptionFits(std::string_view description) {
  if (description.size() > kGroupDescriptionMax)
    return Fail(Refusef("a description is at most {} characters", kGroupDescriptionMax));
  return Ok();
}

// The row read back after a write; the warning when Techs-relevant for the
// tag named external.
Result<GroupWrite> readBack(const Context& ctx, store::Tx& tx, std::string_view name, bool warn) {
  // Runs in the writing transaction, so it sees the row as just changed, before commit.
  GroupWrite w;
  w.group = KORVEL_TRY(db::GetGroupRow(ctx, tx, {.org_id = tx.Org(), .name = std::string(name)}));
  // Callers choose through warn: create passes true even without Techs, describe passes false, and
  // set passes its new flag, so switching Techs off gives no warning.
  if (warn && name == "external") w.warnings.emplace_back(kExternalTagWarning);
  return w;
}

}  // namespace groups_verbs_detail

namespace gv = groups_verbs_detail;

namespace groups_verbs_detail {

// The refusal that keeps the tag from Techs in this world, or ok.
Status blockedIn(const groupWorld& w, std::string_view name) {
  // Exact comparison, without folding: a tag that differs in case or in a dash doesn't block this
  // one.
  auto names = [&](const std::vector<std::string>& v) {
    return std::find(v.begin(), v.end(), name) != v.end();
  };
  // A grant is tested by its direction: one the org gives blocks the tags it serves, one it
  // receives blocks the tags it uses. A grant that serves "srv" and labels the partner's side
  // "partnertag" thus blocks "srv" and not "partnertag". The first match decides the refusal, with
  // grants looked at before egress scopes.
  for (const db::Grant& g : w.grants) {
    if (!receivedGrant(g) && names(w.servedOf(g.id)))
      return Fail(
          Refusef("the grant {} serves the tag {}, so it is the Admin's: Techs may not apply it "
                  "(decision 444)",
                  g.id, name));
    if (receivedGrant(g) && names(usedGroups(g)))
      return Fail(Refusef(
          "the received grant {} uses the tag {}, so it is the Admin's: Techs may not apply it "
          "(decision 444)",
          g.id, name));
  }
  for (const db::EgressRow& e : w.egress)
    if (names(w.scopeOf(e.name)))
      return Fail(Refusef(
          "the egress scope of {} names the tag {}, so it is the Admin's: Techs may not apply it "
          "(decision 444)",
          e.name, name));
  return Ok();
}

}  // namespace groups_verbs_detail

// Reads the world afresh for one name. applyTechMintable calls blockedIn directly instead, so that
// many names can share one read.
Status techsBlocked(const Context& ctx, store::Tx& tx, std::string_view name, Time now) {
  groupWorld w = KORVEL_TRY(readGroupWorld(ctx, tx, tx.Org(), now));
  return gv::blockedIn(w, name);
}

Result<GroupWrite> CreateGroup(Core& c, const Context& ctx, const OrgID& org_id,
                               std::string_view name, std::string_view description, bool techs,
                               bool confirm, std::string_view actor) {
  // The checks on the arguments alone come before the transaction, so a bad name or description is
  // refused without touching the database.
  if (!GroupNameOK(name))
    return Fail(
        Refusef("a tag name is lowercase letters, digits and dashes, starting with a letter, 1-32 "
                "characters: {} isn't",
                Quote(name)));
  if (BuiltInGroup(name))
    return Fail(
        Refusef("{} is a built-in tag: every org has it, and it is never created by hand", name));
  KORVEL_TRY(gv::descriptionFits(description));

  // Filled inside the callback and returned after InOrg succeeds; a failed transaction returns its
  // error instead.
  GroupWrite out;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(V0Guard(ctx, tx, "group.create"));
    auto rows = KORVEL_TRY(listedRows(ctx, tx));
    // An exact match is a conflict, not a refusal, and is caught here because the loop below would
    // report it as distance 0.
    if (rows.contains(std::string(name)))
      return Fail(
          Error::Wrap(kErrConflict, fmt::format("the tag {} is already on the list", name)));
    // Folded once, as it is compared with each listed name. It guards against two tags that people
    // would read as one.
    std::string folded = foldGroup(name);
    for (const std::string& listed : listedNames(rows)) {
      // With "db-servers" listed, "dbservers" is at distance 1 and needs confirm. With a listed
      // "Web_Servers", "web-servers" is at distance 0 and is refused even with confirm.
      size_t d = editDistance(folded, foldGroup(listed));
      if (d == 0)
        return Fail(
            Refusef("{} reads the same as the listed tag {}: use {}", name, listed, listed));
      // With confirm the loop goes on to the remaining names, so a later one at distance 0 still
      // refuses.
      if (d == 1 && !confirm)
        return Fail(
            Refusef("{} is one letter from the listed tag {}: give confirm to add it anyway", name,
                    listed));
    }
    // Counts the rows before the insert: at 499 the new tag becomes the 500th and is allowed, at
    // 500 it is refused.
    if (static_cast<int64_t>(rows.size()) >= kTagCap)
      return Fail(Refusef("the org lists {} tags, the most it may ({})", rows.size(), kTagCap));
    // A tag can be named by a grant or an egress scope before it is listed, so even a brand new
    // row needs the guard.
    if (techs) KORVEL_TRY(techsBlocked(ctx, tx, name, Clock(c)));
    // legacy is false because the name has passed the naming rule, and seeded_from is empty
    // because the tag was made by hand.
    KORVEL_TRY(db::InsertGroupRow(ctx, tx,
                                  {.org_id = tx.Org(),
                                   .name = std::string(name),
                                   .description = std::string(description),
                                   .techs_may_apply = techs,
                                   .legacy = false,
                                   .seeded_from = {},
                                   .created_by = std::string(actor)}));
    // A new tag without the flag doesn't change which tags Techs may apply, so there is nothing to
    // sync.
    if (techs) KORVEL_TRY(syncTechMintable(ctx, tx));
    out = KORVEL_TRY(gv::readBack(ctx, tx, name, true));
    Audit(
        ctx, tx, actor, "group.create", name,
        gv::createDetail{
            .description = std::string(description), .techs_may_apply = techs, .confirm = confirm});
    return Ok();
  }));
  return out;
}

Result<GroupWrite> DescribeGroup(Core& c, const Context& ctx, const OrgID& org_id,
                                 std::string_view name, std::string_view description,
                                 std::string_view actor) {
  KORVEL_TRY(gv::descriptionFits(description));
  GroupWrite out;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(V0Guard(ctx, tx, "group.describe"));
    // Called for its refusals: a built-in or unlisted tag ends the verb here, before the update.
    // The row itself isn't needed.
    KORVEL_TRY(getListedRow(ctx, tx, name));
    KORVEL_TRY(db::SetGroupDescription(
        ctx, tx,
        {.org_id = tx.Org(), .name = std::string(name), .description = std::string(description)}));
    out = KORVEL_TRY(gv::readBack(ctx, tx, name, false));
    Audit(ctx, tx, actor, "group.describe", name,
          gv::describeDetail{.description = std::string(description)});
    return Ok();
  }));
  return out;
}

// Sets the flag to the given value even if it already has it; the write, the sync and the audit
// entry happen either way.
Result<GroupWrite> SetGroupTechs(Core& c, const Context& ctx, const OrgID& org_id,
                                 std::string_view name, bool techs, std::string_view actor) {
  GroupWrite out;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(V0Guard(ctx, tx, "group.set"));
    KORVEL_TRY(getListedRow(ctx, tx, name));
    // Taking a tag away from Techs needs no guard, so a tag that a grant has come to rely on can
    // still be switched off.
    if (techs) KORVEL_TRY(techsBlocked(ctx, tx, name, Clock(c)));
    KORVEL_TRY(db::SetGroupTechs(
        ctx, tx, {.org_id = tx.Org(), .name = std::string(name), .techs_may_apply = techs}));
    // Unconditional, unlike in CreateGroup, because switching off changes the set as much as
    // switching on.
    KORVEL_TRY(syncTechMintable(ctx, tx));
    out = KORVEL_TRY(gv::readBack(ctx, tx, name, techs));
    Audit(ctx, tx, actor, "group.set", name, gv::setDetail{.techs_may_apply = techs});
    return Ok();
  }));
  return out;
}

// The list replaces the whole set. With "a" on and "b" off, the value ["b"] turns "a" off and "b"
// on, and [] turns all of them off. It works in the caller's transaction, and a refusal can come
// after some rows were written, so the caller has to fail that transaction on error.
Status applyTechMintable(const Context& ctx, store::Tx& tx, std::string_view value, Time now) {
  std::vector<std::string> names;
  if (!json::Unmarshal(value, &names))
    return Fail(Refusef("tech_mintable is a JSON list of group names"));
  // Refuses names that aren't on the list, which matters because the loop further down walks the
  // rows and would silently pass over an unknown name.
  KORVEL_TRY(RequireListed(ctx, tx, "org.set tech_mintable", names));
  // RequireListed accepts built-in tags, so they have to be turned away separately.
  for (const std::string& n : names)
    if (BuiltInGroup(n)) return Fail(Refusef("{} is a built-in tag: Techs never apply it", n));
  auto rows = KORVEL_TRY(listedRows(ctx, tx));
  // One read of the world serves every name's guard: nothing in between
  // writes what the guard reads.
  std::optional<groupWorld> world;
  // Walks the listed rows and not the given names, so tags left out of the list get switched off
  // and a name given twice is handled once.
  for (const auto& [name, row] : rows) {
    bool want = std::find(names.begin(), names.end(), name) != names.end();
    if (want) {
      // Read at the first wanted tag, so an empty list never pays for it.
      if (!world) world = KORVEL_TRY(readGroupWorld(ctx, tx, tx.Org(), now));
      // Also runs for tags that are on already, so keeping a tag in the list is refused once a
      // grant or an egress scope relies on it.
      KORVEL_TRY(gv::blockedIn(*world, name));
    }
    // Rows that already have the wanted value aren't written.
    if (row.techs_may_apply != want)
      KORVEL_TRY(
          db::SetGroupTechs(ctx, tx, {.org_id = tx.Org(), .name = name, .techs_may_apply = want}));
  }
  // Once, after the loop, when the rows hold their final values.
  return syncTechMintable(ctx, tx);
}

}  // namespace korvel::core
