/*
 * Checks edits to firewall rules and port profiles and writes them through policyTx or
 * policyTxJSON. AddRule first makes the checks that need only the request, then looks up the zone
 * and the tags inside the transaction, just before the insert. RemoveRule needs the stored source
 * of a rule, so its checks run inside the transaction. SetProfile builds one JSON text and uses it
 * both as the stored ports and as the audit detail. A failed step returns before the write that
 * follows it.
 */
#include "core/netpolicy/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/random.h"
#include "core/core.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/policy.h"
#include "core/netpolicy/render_policy.h"
#include "core/netpolicy/zones.h"
#include "core/org/orgs.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;
namespace dadaze = render::dadaze;

namespace rules_detail {

constexpr std::string_view kProbeTag = "korvel-probe";

// Ids that AddRule won't take from a request. RemoveRule doesn't use this list: it goes by the
// stored source.
bool baseRuleID(std::string_view id) {
  return id == "default-icmp" || id == "default-profiles" || id == "default-tech";
}

// Sources that mark a row as governed by a zone's settings. AddRule writes "admin", so its own
// rows never match.
bool zoneSource(std::string_view source) {
  return source == "zone:ping" || source == "zone:profiles" || source == "zone:tech";
}

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A list not given is null in the selector.
std::string listOrNull(const std::vector<std::string>& list) {
  // The result is pasted into JSON as it is, so null must stay a bare word.
  return list.empty() ? "null" : json::Marshal(list);
}

// The port as a person wrote it.
std::string portText(const dadaze::PortValue& p) {
  // Works on the value as given, before NormNum, so that a refusal names what the caller sent:
  // 22.5 shows as 22.5.
  if (const int64_t* i = std::get_if<int64_t>(&p.v)) return fmt::format("{}", *i);
  if (const double* d = std::get_if<double>(&p.v)) return fmt::format("{}", *d);
  if (const dadaze::NumberText* n = std::get_if<dadaze::NumberText>(&p.v)) return n->s;
  if (const std::string* s = std::get_if<std::string>(&p.v)) return *s;
  return "<nil>";
}

// The ports text as the renderer reads it must be one a gateway applies:
// any other text would make every machine refuse the org's whole
// configuration and keep its last good one.
Status validRulePorts(std::string_view ports) {
  // The two words must match whole. Any other text is turned into a port value, so rules and
  // profiles share one range check: 8000-8080 passes, 900-80 doesn't.
  if (ports == "any" || ports == "profiles" || dadaze::ValidProfilePort(portValue(ports)))
    return Ok();
  // Quoted so that an empty text or a trailing newline can be seen in the message.
  return Fail(Refusef(
      "ports {}: a rule opens any, profiles, a port or a lo-hi range of ports, 1-65535 (lo below "
      "hi)",
      Quote(ports)));
}

}  // namespace rules_detail

Status AddRule(Core& c, const Context& ctx, RuleReq req) {
  // Filled in on the request itself, which is also the audit detail, so the audit line shows "own"
  // even when the caller left it out.
  if (req.from_ca.empty()) req.from_ca = "own";
  if (req.from_ca != "own") return Fail(Refusef("partner rules come from grants (session 5)"));
  // Exact match with no default: an empty proto or "ICMP" is refused.
  if (req.proto != "any" && req.proto != "tcp" && req.proto != "udp" && req.proto != "icmp")
    return Fail(Refusef("proto {}", Quote(req.proto)));
  KORVEL_TRY(rules_detail::validRulePorts(req.ports));
  if (rules_detail::has(req.from_groups, rules_detail::kProbeTag) ||
      rules_detail::has(req.to_groups, rules_detail::kProbeTag))
    return Fail(Refusef("group {} is reserved to control's probe", Quote(rules_detail::kProbeTag)));
  // Made before policyTx is called, because the same id is the audit subject, part of the detail
  // and the row's id.
  if (req.id.empty()) req.id = NewID("rule");
  if (rules_detail::baseRuleID(req.id))
    return Fail(Refusef(
        "rule id {} is the org's zone-governed base rule: a zone's settings turn it on or off",
        req.id));
  // Doubled braces are fmt's escape for single ones. Groups {web} and no kinds give
  // {"groups":["web"],"kinds":null}.
  const json::RawJson selector{fmt::format(R"({{"groups":{},"kinds":{}}})",
                                           rules_detail::listOrNull(req.to_groups),
                                           rules_detail::listOrNull(req.to_kinds))};

  return policyTx(
      c, ctx, req.org, req.Actor, "rule.add", req.id, req, [&](store::Tx& tx) -> Status {
        KORVEL_TRY(ruleZone(ctx, tx, req.to_zone));
        // Tags of both ends go through one RequireListed call, so a rule is refused if either end
        // names a tag the org doesn't list.
        std::vector<std::string> tags = req.from_groups;
        tags.insert(tags.end(), req.to_groups.begin(), req.to_groups.end());
        KORVEL_TRY(RequireListed(ctx, tx, "rule.add", tags));
        // A plain insert: an id the org already has fails on the table's key and the old rule
        // stays as it was.
        return db::InsertFirewallRule(
            ctx, tx,
            {.org_id = tx.Org(),
             .id = req.id,
             .direction = "inbound",
             .ports = req.ports,
             .proto = req.proto,
             .from_ca = "own",
             .from_groups = req.from_groups,
             .to_zone =
                 req.to_zone.empty() ? std::nullopt : std::optional<std::string>(req.to_zone),
             .to_selector = selector,
             .source = "admin",
             .created_by = req.Actor});
      });
}

Status RemoveRule(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                  std::string_view actor) {
  return policyTx(c, ctx, org, actor, "rule.remove", id, [&](store::Tx& tx) -> Status {
    auto rules = KORVEL_TRY(db::ListFirewallRules(ctx, tx, tx.OrgText()));
    // Both id and source must match to refuse. A default-tech row whose source is "admin" falls
    // through to the delete.
    for (const db::FirewallRule& r : rules)
      if (r.id == id && rules_detail::zoneSource(r.source))
        return Fail(Refusef(
            "rule {} is the org's zone-governed base rule ({}): a zone's settings turn it on or "
            "off",
            id, r.source));
    auto n =
        KORVEL_TRY(db::DeleteFirewallRule(ctx, tx, {.org_id = tx.Org(), .id = std::string(id)}));
    // No row deleted means the org has no such id. Failing inside the transaction leaves the org's
    // Gen as it was.
    if (n == 0) return Fail(kErrNotFound);
    return Ok();
  });
}

// An empty list passes here, so SetProfile refuses it separately.
Status validProfilePorts(const std::vector<dadaze::PortValue>& ports) {
  for (const dadaze::PortValue& p : ports)
    if (!dadaze::ValidProfilePort(p))
      return Fail(Refusef(
          "port {}: a profile's ports are numbers or lo-hi ranges, 1-65535 (no protocol: the "
          "rule using the profile sets it)",
          rules_detail::portText(p)));
  return Ok();
}

Status SetProfile(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                  std::string_view actor, const std::vector<dadaze::PortValue>& ports) {
  if (ports.empty()) return Fail(Refusef("a profile needs at least one port"));
  KORVEL_TRY(validProfilePorts(ports));
  // Valid ports are whole numbers or range texts once normalised.
  std::string list = "[";
  for (const dadaze::PortValue& raw : ports) {
    // Whole floats and number texts become integers: 3389.0 is written as 3389. Order and repeats
    // are kept.
    const dadaze::PortValue p = dadaze::NormNum(raw);
    // The text starts as a lone bracket, so a size above 1 means an item is already there and a
    // comma is due.
    if (list.size() > 1) list += ',';
    // std::get in the other branch throws unless the value holds a string. The check above has
    // left only whole numbers and range texts, so validation must stay ahead of this loop.
    if (const int64_t* i = std::get_if<int64_t>(&p.v))
      list += fmt::format("{}", *i);
    else
      list += json::Marshal(std::get<std::string>(p.v));
  }
  list += ']';
  return policyTxJSON(c, ctx, org, actor, "profile.set", name, list, [&](store::Tx& tx) -> Status {
    return db::UpsertProfile(ctx, tx,
                             {.org_id = tx.OrgText(), .name = std::string(name), .ports = {list}});
  });
}

}  // namespace korvel::core
