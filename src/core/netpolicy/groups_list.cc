/*
 * Answers questions about an org's tags from one in-memory snapshot. readGroupWorld loads the rows
 * and decodes their selectors, resources and scopes into lookup maps; groupWorld::uses then turns
 * them into counts and flags by tag. ListGroups, ShowGroup and groupFindings each read such a
 * world within one transaction and shape the result: a list, one tag's details, or doctor
 * findings. The flags depend on finished counts, so uses sets them in a last pass.
 */
#include "core/netpolicy/groups_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"
#include "base/grant_state.h"
#include "base/join_code_kind.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/netpolicy/egress_scope.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/membership.h"
#include "core/netpolicy/names.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/grants.h"
#include "store/db/tag_lists.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace groups_list_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kPartnerPicks = "korvel:partner-picks";

// The "groups" of a rule's to-selector; other members aren't read.
struct selectorTags {
  // The member name is the JSON key, so renaming it changes what is decoded.
  std::vector<std::string> groups;
};
BOOST_DESCRIBE_STRUCT(selectorTags, (), (groups))

const std::vector<std::string> kNone;

// Both an empty text and a JSON null count as no selector, so neither reaches the decoder.
bool noJSON(std::string_view text) { return text.empty() || text == "null"; }

// Returns a reference, so a miss needs an object that outlives the call: kNone. A found list
// belongs to the map and is valid as long as that entry is.
const std::vector<std::string>& lookup(const groupWorld::Lists& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? kNone : it->second;
}

// Callers count through this so that a tag repeated within one rule, code or grant adds one, not
// two.
std::vector<std::string> uniq(const std::vector<std::string>& v) {
  return dedupe(std::span<const std::string>(v));
}

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The marker must stand alone; beside another tag, the grantee groups are taken as they are.
bool picksOwn(const db::Grant& g) {
  return g.grantee_groups.size() == 1 && g.grantee_groups[0] == kPartnerPicks;
}

}  // namespace groups_list_detail

namespace gl = groups_list_detail;

// The reference points into g, so the grant must outlive its use.
const std::vector<std::string>& usedGroups(const db::Grant& g) {
  return gl::picksOwn(g) ? g.use_groups : g.grantee_groups;
}

bool receivedGrant(const db::Grant& g) { return g.my_role == GrantSide::kGrantee; }

Status groupWorld::readToGroups(const std::vector<db::FirewallRule>& list) {
  for (const db::FirewallRule& r : list) {
    // Every rule reached gets an entry, even one without a selector. Clearing it lets a second
    // call replace the tags of the first.
    std::vector<std::string>& tags = toGroups[r.id];
    tags.clear();
    if (!r.to_selector || gl::noJSON(r.to_selector->text)) continue;
    // A fresh record for each rule keeps one rule's tags from reaching the next.
    gl::selectorTags sel;
    if (Status st = json::Unmarshal(r.to_selector->text, &sel); !st)
      return Fail(Error::Prefix(fmt::format("core: rule {} to_selector", r.id), st.error()));
    tags = std::move(sel.groups);
  }
  return Ok();
}

const std::vector<std::string>& groupWorld::toGroupsOf(std::string_view id) const {
  return gl::lookup(toGroups, id);
}
const std::vector<std::string>& groupWorld::servedOf(std::string_view id) const {
  return gl::lookup(served, id);
}
const std::vector<std::string>& groupWorld::scopeOf(std::string_view name) const {
  return gl::lookup(scopes, name);
}
const std::vector<std::string>& groupWorld::certOf(const db::Device& device) const {
  return gl::lookup(certs, device.id);
}

Result<groupWorld> readGroupWorld(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                                  Time now) {
  groupWorld w;
  std::string org(org_id);
  w.devices = KORVEL_TRY(db::ListDevices(ctx, tx, org_id));
  w.codes = KORVEL_TRY(db::ListLiveJoinCodes(ctx, tx, {.org_id = org_id, .now = now}));
  w.rules = KORVEL_TRY(db::ListFirewallRules(ctx, tx, org));
  KORVEL_TRY(w.readToGroups(w.rules));

  for (db::Grant& g : KORVEL_TRY(db::ListGrants(ctx, tx, org_id))) {
    // Skipped before decoding, so the resources of a grant that isn't live can't fail the read.
    if (!GrantLive(g.state)) continue;
    grantResources res = KORVEL_TRY(decodeGrantResources(g));
    // The map entry is written while g.id is still intact; the move into w.grants on the next line
    // empties g.
    w.served[g.id] = std::move(res.groups);
    w.grants.push_back(std::move(g));
  }

  for (db::EgressRow& e : KORVEL_TRY(db::ListEgressRows(ctx, tx, org))) {
    // Retired rows are dropped before their scope is parsed, so a scope that doesn't parse fails
    // the read only for a row still in use.
    if (e.status == EgressStatus::kRetired) continue;
    EgressScope scope = KORVEL_TRY(ParseEgressScope(e.device_scope.text));
    w.scopes[e.name] = std::move(scope.groups);
    w.egress.push_back(std::move(e));
  }

  // By expiry, so a device's latest certificate is written last and stands.
  for (db::CertTagsRow& c : KORVEL_TRY(db::ListCurrentCertTags(ctx, tx, org)))
    w.certs[c.device_id] = std::move(c.groups);

  w.mintable = KORVEL_TRY(TechMintable(ctx, tx));
  w.rows = KORVEL_TRY(listedRows(ctx, tx));
  return w;
}

std::pair<std::map<std::string, GroupUse>, std::vector<PartnerLabel>> groupWorld::uses() const {
  std::map<std::string, GroupUse> out;
  // The first mention of a tag creates its entry, so the result holds any name met below, listed
  // or not. References stay valid as entries are added, because a std::map doesn't move its nodes.
  auto entry = [&](const std::string& name) -> GroupUse& {
    auto [it, fresh] = out.try_emplace(name);
    if (fresh) {
      it->second.name = name;
      it->second.built_in = BuiltInGroup(name);
    }
    return it->second;
  };

  for (const db::Device& d : devices) {
    // Row and certificate tags are merged before counting. A device with "web" on its row and
    // "web" and "db" on its certificate adds one to each tag, not two to "web".
    std::vector<std::string> carried = TagsOf(d.groups);
    for (const std::string& t : TagsOf(certOf(d))) carried.push_back(t);
    for (const std::string& t : gl::uniq(carried)) ++entry(t).devices;
  }
  for (const db::JoinCode& c : codes)
    for (const std::string& t : gl::uniq(c.groups)) ++entry(t).codes;
  for (const db::FirewallRule& r : rules) {
    // The sides are counted apart, so a rule with the same tag on both adds one to rules_from and
    // one to rules_to.
    for (const std::string& t : gl::uniq(r.from_groups)) ++entry(t).rules_from;
    for (const std::string& t : gl::uniq(toGroupsOf(r.id))) ++entry(t).rules_to;
  }

  std::vector<PartnerLabel> labels;
  for (const db::Grant& g : grants) {
    // A received grant counts the tags it uses here and makes no partner label; those come from
    // served grants alone.
    if (receivedGrant(g)) {
      for (const std::string& t : gl::uniq(usedGroups(g))) ++entry(t).grants_received;
      continue;
    }
    for (const std::string& t : gl::uniq(servedOf(g.id))) ++entry(t).grants_served;
    // When the partner picks, the grant has one label built from its id: grant "g7" gives
    // "korvel:share:g7". Otherwise each distinct grantee tag is a label.
    std::vector<std::string> names = gl::picksOwn(g)
                                         ? std::vector<std::string>{"korvel:share:" + g.id}
                                         : gl::uniq(TagsOf(g.grantee_groups));
    for (std::string& l : names)
      labels.push_back({.label = std::move(l), .grant = g.id, .partner = g.grantee_org});
  }
  for (const db::EgressRow& e : egress)
    for (const std::string& t : gl::uniq(scopeOf(e.name))) ++entry(t).egress;
  // A mintable tag gets an entry even when nothing else names it.
  for (const std::string& t : mintable) entry(t).tech_mintable = true;
  // Rows come in whether used or not, so a listed tag with no uses appears with zero counts.
  for (const auto& [name, row] : rows) {
    GroupUse& u = entry(name);
    u.legacy = row.legacy;
    u.techs_may_apply = row.techs_may_apply;
    u.description = row.description;
    u.seeded_from = row.seeded_from;
  }

  // Runs after all counting, since both flags compare totals.
  for (auto& [name, u] : out) {
    u.listed = u.built_in || rows.contains(name);
    // Built-in tags keep both flags false.
    if (u.built_in) continue;
    int64_t named = u.rules_from + u.rules_to + u.grants_served + u.grants_received + u.egress;
    // One rule and no device or code makes an orphan; a live join code alone prevents that. Two
    // devices and no rule, grant or scope make the tag unmatched. A tag found only on a join code
    // is neither.
    u.orphan = named >= 1 && u.devices == 0 && u.codes == 0;
    u.unmatched = u.devices >= 1 && named == 0;
  }

  std::sort(labels.begin(), labels.end(), [](const PartnerLabel& a, const PartnerLabel& b) {
    return a.label + a.grant < b.label + b.grant;
  });
  return {std::move(out), std::move(labels)};
}

Result<GroupList> ListGroups(Core& c, const Context& ctx, const OrgID& org_id) {
  GroupList list;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    groupWorld w = KORVEL_TRY(readGroupWorld(ctx, tx, org_id, Clock(c)));
    auto [byName, labels] = w.uses();
    std::vector<GroupUse> builtIn;
    // The map is walked in name order, so both parts stay sorted; the built-in ones wait in their
    // own list to be appended last.
    for (auto& [name, u] : byName) (u.built_in ? builtIn : list.groups).push_back(std::move(u));
    for (GroupUse& u : builtIn) list.groups.push_back(std::move(u));
    list.partner_labels = std::move(labels);
    return Ok();
  }));
  return list;
}

namespace groups_list_detail {

// Fills the five lists of one tag in the world's orders.
void fillShow(const groupWorld& w, GroupShow& s) {
  const std::string& name = s.name;
  for (const db::Device& d : w.devices) {
    // The flags are kept apart because row and certificate can differ: a tag on the row alone
    // gives tagged true and cert_carries false.
    bool tagged = has(d.groups, name), carries = has(w.certOf(d), name);
    if (!tagged && !carries) continue;
    s.device_list.push_back({.id = d.id,
                             .name = d.name,
                             .kind = Text(d.kind),
                             .zone = d.zone,
                             .tagged = tagged,
                             .cert_carries = carries});
  }
  for (const db::JoinCode& c : w.codes)
    if (has(c.groups, name))
      s.code_list.push_back(
          {.kind = Text(c.kind), .expires_at = c.expires_at, .uses_left = c.cap - c.used});
  for (const db::FirewallRule& r : w.rules) {
    // Repeats are removed before the size is tested, so a from side of "web", "web" is "this_tag",
    // while "web", "db" is "all_of". The kind is settled before the list is moved into the record.
    std::vector<std::string> from = uniq(r.from_groups);
    if (has(from, name)) {
      std::string kind = from.size() == 1 ? "this_tag" : "all_of";
      s.rule_list.push_back({.id = r.id,
                             .ports = r.ports,
                             .proto = r.proto,
                             .side = "from",
                             .match = {.kind = std::move(kind), .groups = std::move(from)}});
    }
    // A to side is "any_of" even with a single tag. A rule with the tag on both sides gives two
    // records, from first.
    std::vector<std::string> to = uniq(w.toGroupsOf(r.id));
    if (has(to, name))
      s.rule_list.push_back({.id = r.id,
                             .ports = r.ports,
                             .proto = r.proto,
                             .side = "to",
                             .match = {.kind = "any_of", .groups = std::move(to)}});
  }
  // The partner is the other org: the grantor for a received grant, the grantee for a served one.
  for (const db::Grant& g : w.grants) {
    if (receivedGrant(g)) {
      if (has(usedGroups(g), name))
        s.grant_list.push_back(
            {.id = g.id, .partner = g.grantor_org, .role = "receives", .state = g.state});
    } else if (has(w.servedOf(g.id), name)) {
      s.grant_list.push_back(
          {.id = g.id, .partner = g.grantee_org, .role = "serves", .state = g.state});
    }
  }
  for (const db::EgressRow& e : w.egress)
    if (has(w.scopeOf(e.name), name)) s.egress_list.push_back({.name = e.name, .status = e.status});
}

}  // namespace groups_list_detail

Result<GroupShow> ShowGroup(Core& c, const Context& ctx, const OrgID& org_id,
                            std::string_view name) {
  GroupShow show;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    groupWorld w = KORVEL_TRY(readGroupWorld(ctx, tx, org_id, Clock(c)));
    // Counts are built for all tags and one is taken, so the figures agree with ListGroups on the
    // same data. The name must match exactly; no folding is done.
    auto byName = w.uses().first;
    auto it = byName.find(std::string(name));
    if (it == byName.end())
      return Fail(Error::Wrap(
          kErrNotFound,
          fmt::format("the tag {} isn't on the org's list, and no device, code, rule, grant or "
                      "egress scope uses it",
                      Quote(name))));
    // Assigns just the GroupUse part of show. It must come before fillShow, which reads the tag's
    // name from there.
    static_cast<GroupUse&>(show) = std::move(it->second);
    gl::fillShow(w, show);
    return Ok();
  }));
  return show;
}

Result<std::vector<Finding>> groupFindings(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                                           Time now) {
  groupWorld w = KORVEL_TRY(readGroupWorld(ctx, tx, org_id, now));
  auto byName = w.uses().first;
  std::vector<Finding> out;
  // Given once for the org, not by tag.
  if (w.mintable.empty())
    out.push_back(
        {.code = "group_none_for_techs",
         .severity = "info",
         .detail = "no tag here lets Techs apply it: an Admin runs `korvel group create "
                   "--name <tag> --techs`",
         .next = fmt::format("korvel group create --name <tag> --techs --org {}", org_id)});
  for (const auto& [name, u] : byName) {
    std::string show = fmt::format("korvel group show --name {} --org {}", name, org_id);
    // A listed name that breaks the naming rule gets no finding here. An unlisted tag can also get
    // the orphan or unmatched finding below, so one tag may yield two.
    if (!u.listed) {
      // A conforming name can be fixed by listing it, so the next step is the create command;
      // otherwise it is the show command, to find what uses the tag.
      if (GroupNameOK(name))
        out.push_back(
            {.code = "group_unlisted",
             .severity = "warning",
             .detail = fmt::format("the tag {} is in use and isn't on the org's tag "
                                   "list: every write that names it is refused",
                                   name),
             .next = fmt::format("korvel group create --name {} --org {}", name, org_id)});
      else
        out.push_back(
            {.code = "group_unlisted",
             .severity = "warning",
             .detail = fmt::format(
                 "the tag {} is in use, isn't on the org's tag list, and fails the naming rule "
                 "(lowercase letters, digits and dashes), so it can't be added: move what uses "
                 "it to a conforming tag",
                 name),
             .next = show});
    }
    // The two flags can't both be set: an orphan has no devices and an unmatched tag has at least
    // one.
    if (u.orphan)
      out.push_back({.code = "group_orphan",
                     .severity = "warning",
                     .detail = fmt::format("the tag {} is named by a rule, grant or egress scope, "
                                           "and no device or live join code carries it",
                                           name),
                     .next = show});
    else if (u.unmatched)
      out.push_back({.code = "group_unmatched",
                     .severity = "info",
                     .detail = fmt::format("{} device(s) carry the tag {}, and no rule, grant or "
                                           "egress scope names it",
                                           u.devices, name),
                     .next = show,
                     .Subject = "tag " + name});
  }
  return out;
}

}  // namespace korvel::core
