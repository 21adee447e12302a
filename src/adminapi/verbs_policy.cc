/*
 * Builds the table of verbs for egress rows, port profiles, inbound firewall rules and firewall
 * zones. policyVerbs lets each builder append its rows, and row() wraps each run with withOrg and
 * puts the org argument first. When a verb is called, its run turns the arguments into a call on a
 * core operation, or hands a store query to listed(), and converts the result into a RunAnswer.
 * The four changes open to a Tech also pass their outcome to techRuleAlert before answering; the
 * Admin-only changes don't. Apart from the status verbs, which keep their target status, the runs
 * capture nothing, so what they work on arrives with each call.
 */
#include "adminapi/verbs_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_common.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "core/core.h"
#include "core/egress/egress.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/netpolicy/rules.h"
#include "core/netpolicy/zones_verbs.h"
#include "core/ports/integrations.h"
#include "core/service/org_rows.h"
#include "store/db/core.h"

namespace korvel::adminapi {

using adminclient::Args;

namespace verbs_policy {

namespace db = store::db;

// This and kColourHelp are set up during static initialisation, so policyVerbs must not be called
// from another file's static initialiser, where they may not be constructed yet.
const adminclient::Arg kNameRow = MakeArg("name", "string", true, "the egress row's name");
const std::string kColourHelp = "a colour token of the design library (e.g. zone.resourceInternal)";

// dry_run is set from write, so a changing verb here can be rehearsed and a listing can't. batch
// is separate: in this table it is true just for the four writes a Tech may make (profile set and
// remove, rule add and remove). The two flags sit side by side as plain bools, so swapping them
// compiles without complaint.
Verb row(std::string noun, std::string verb, VerbRole role, bool write, bool batch,
         std::string help, std::vector<adminclient::Arg> args, OrgRunFn run) {
  // The org argument comes first, ahead of the verb's own. The builders therefore don't list it
  // themselves; adding it there would declare it twice.
  std::vector<adminclient::Arg> all{orgArg};
  for (adminclient::Arg& a : args) all.push_back(std::move(a));
  Verb v{.noun = std::move(noun),
         .verb = std::move(verb),
         .help = std::move(help),
         .args = std::move(all),
         .write = write,
         .dry_run = write,
         .role = std::move(role),
         .batch = batch};
  // The run is written against an already resolved org; withOrg adapts it to the signature the
  // table calls.
  v.Run = withOrg(std::move(run));
  return v;
}

// A listing read in one org transaction, answered as the query returns it.
template <class R, class A>
RunAnswer listed(Server& s, const Context& ctx, const OrgID& org, core::OrgRowsQuery<R, A> query) {
  // R and A are deduced from the query, so a new listing needs just the query's name at the call.
  // A failed read answers with null and the error, never with part of the rows.
  auto rows = core::ListOrgRows(s.core(), ctx, org, query);
  if (!rows) return {.answer = nullptr, .err = Fail(rows.error())};
  return {.answer = toJSON(*rows), .err = Ok()};
}

// Shared by declare and scope set, so both must declare the argument names groups, devices and
// org_wide. No combination is refused here; the three values go on as given.
core::EgressScopeReq egressScopeArgs(const Args& a) {
  return {.groups = adminclient::List(a, "groups"),
          .devices = adminclient::List(a, "devices"),
          .org_wide = adminclient::Bool(a, "org_wide")};
}

// The value of a present boolean key; none when the key is absent.
std::optional<bool> optBool(const Args& a, std::string_view name) {
  // Keeps "not given" apart from "given as false": without ping the result is none, with
  // ping=false it is an engaged optional holding false. Reading the flag with Bool alone would
  // lose that difference.
  if (!adminclient::Has(a, name)) return std::nullopt;
  return adminclient::Bool(a, name);
}
// As optBool, for text: a key present with an empty value gives an engaged empty string, not none.
std::optional<std::string> optStr(const Args& a, std::string_view name) {
  if (!adminclient::Has(a, name)) return std::nullopt;
  return adminclient::Str(a, name);
}

// Serves both fwzone add and fwzone set. The switches, rename and colour are optionals, so the
// core operation can tell an omitted setting from one turned off; clear_profiles is a plain bool
// because leaving it out and giving false mean the same. A new switch has to be added here and in
// zoneSwitches, under the same key.
core::ZoneReq zoneReq(const Args& a, const OrgID& org, const Principal& p) {
  return {.org = org,
          .name = adminclient::Str(a, "name"),
          .rename = optStr(a, "rename"),
          .takes_profiles = optBool(a, "takes_profiles"),
          .ping = optBool(a, "ping"),
          .techs_only = optBool(a, "techs_only"),
          .shareable = optBool(a, "shareable"),
          .colour = optStr(a, "colour"),
          .clear_profiles = adminclient::Bool(a, "clear_profiles"),
          .Actor = Actor(p)};
}

// The common body of activate, deactivate and arm, which differ only in the status text. The view
// has to stay valid just for this call.
RunAnswer egressVerb(Server& s, const Context& ctx, const Args& a, const OrgID& org,
                     const Principal& p, std::string_view status) {
  return ok(
      core::SetEgressStatus(s.core(), ctx, org, adminclient::Str(a, "name"), status, Actor(p)));
}

// The label of a role in the notice: "Tech", "Requester", "Viewer", or
// "Someone without a role".
std::string roleLabel(std::string_view role) {
  // This check also protects the write to out[0] below, which needs at least one character.
  if (role.empty()) return "Someone without a role";
  std::string out(role);
  // Raises the first letter by ASCII arithmetic, so "tech" becomes "Tech". It holds only for a
  // role text that starts with a lower-case a to z; another first character would turn into an
  // unrelated one.
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Strips ASCII blanks at both ends and keeps those inside. Text of blanks alone gives an empty
// string.
std::string trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return "";
  // Some non-blank character exists at this point, so find_last_not_of can't return npos. For "
  // 80 " b is 2 and the last index is 3, so the length is 3 - 2 + 1 = 2 and the result is "80".
  return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

// Returns a fresh vector on each call, which is why the callers may move the elements out. All
// four are optional, and their names must match the keys zoneReq reads.
std::vector<adminclient::Arg> zoneSwitches() {
  return {MakeArg("takes_profiles", "bool", false, "members' profile ports open"),
          MakeArg("ping", "bool", false, "ICMP from the org's devices"),
          MakeArg("techs_only", "bool", false, "nothing but the org's techs"),
          MakeArg("shareable", "bool", false, "members may be offered to partner orgs")};
}

}  // namespace verbs_policy

// Gives exactly one value per element, in the order given; duplicates and blank elements are kept,
// a blank one as empty text. Nothing is refused or range-checked here, so "70000" comes out as a
// number and "8000-8010" as text.
std::vector<render::dadaze::PortValue> profilePorts(const std::vector<std::string>& elems) {
  std::vector<render::dadaze::PortValue> out;
  out.reserve(elems.size());
  for (const std::string& e : elems) {
    std::string t = verbs_policy::trimmed(e);
    std::string_view digits = t;
    // At most one sign is skipped, for the digit test only. "+" alone leaves nothing and "+-5"
    // leaves "-5", so both stay text.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    int64_t n = 0;
    // all_of is true for an empty range, so without the emptiness test a blank element or a lone
    // sign would count as a number.
    bool whole =
        !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    if (whole) {
      // from_chars accepts a leading minus but not a plus, so the plus is stepped over: "+443"
      // parses from its second character to 443, while "-5" parses whole to -5. Digits beyond the
      // range of int64_t set ec, and the element falls back to text. Reading t[0] is fine because
      // whole implies t isn't empty.
      auto [ptr, ec] = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), n);
      whole = ec == std::errc() && ptr == t.data() + t.size();
    }
    // digits is a view into t and dangles once t is moved into the text value, so it must not be
    // read after this point.
    if (whole)
      out.emplace_back(n);
    else
      out.emplace_back(std::move(t));
  }
  return out;
}

// Call this after the operation, with its status, and before returning the answer. The three early
// returns leave out failed changes, callers at Admin or above, and dry runs, in that order.
void techRuleAlert(Server& s, const Context& ctx, const Principal& p, const OrgID& org,
                   std::string_view phrase, std::string_view target, const Status& st) {
  if (!st) return;
  const core::CallerRole role = Standing(p);
  if (role.AdminOrAbove()) return;
  if (store::IsDryRun(ctx)) return;
  // The text is composed now because p, phrase and target are only borrowed and may be gone when
  // the callback runs. It reads label, actor, phrase, target, as in: Tech, the actor, "removed the
  // firewall rule", the rule's id. A caller with no role passes an empty text and is shown as
  // "Someone without a role".
  std::string msg =
      fmt::format("{} {} {} {}", verbs_policy::roleLabel(role.role ? Text(*role.role) : ""),
                  Actor(p), phrase, Quote(target));
  // The callback can outlive this call, so it copies org and msg and holds the core by pointer;
  // the core must still exist when the transaction commits.
  core::Core* c = &s.core();
  // The notice never changes the answer: a failed queueing is dropped with it.
  (void)store::AfterCommit(ctx, [c, org, msg](const Context& after) -> Status {
    // Uses the context handed to the callback, not the request's ctx, which belongs to the change
    // that has already committed.
    c->Integrations->Notify(after, org, "tech-rule-change", msg);
    return Ok();
  });
}

namespace verbs_policy {

using adminclient::Bool;
using adminclient::List;
using adminclient::Str;

// The egress rows: declare, scope, show, the catalog, the status verbs and
// the lists.
void egressRows(std::vector<Verb>& out) {
  // Neither cidrs nor catalog_ref is marked required, since one stands in for the other. The table
  // can't express "one of the two", so the run passes both and leaves the decision to
  // DeclareEgress.
  out.push_back(row(
      "egress", "declare", VerbRole::kAdmin, true, false,
      "declare an egress row: vendor prefixes (or a catalog entry) out one site's gateways, for a "
      "scope of devices",
      {kNameRow, MakeArg("cidrs", "list", false, "public IPv4 prefixes, /24 or longer"),
       MakeArg("catalog_ref", "string", false, "a catalog entry instead of --cidrs"),
       MakeArg("anchor_sites", "list", true,
               "the site(s) whose gateways it leaves through, by id or name (stored as ids)"),
       MakeArg("any_of", "bool", false,
               "more than one anchor site: the vendor must allow every site's public IP"),
       MakeArg("groups", "list", false, "scope: devices in these groups"),
       MakeArg("devices", "list", false, "scope: these device ids"),
       MakeArg("org_wide", "bool", false, "scope: every device")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        return ok(core::DeclareEgress(s.core(), ctx,
                                      {.Org = org,
                                       .Name = Str(a, "name"),
                                       .CIDRs = List(a, "cidrs"),
                                       .CatalogRef = Str(a, "catalog_ref"),
                                       .AnchorSites = List(a, "anchor_sites"),
                                       .AnyOf = Bool(a, "any_of"),
                                       .Scope = egressScopeArgs(a),
                                       .Actor = Actor(p)}));
      }));
  // Each call passes all three parts of the scope, and the old scope isn't read or merged here. To
  // add one group, the caller has to give the existing ones again.
  out.push_back(
      row("egress", "scope set", VerbRole::kAdmin, true, false,
          "replace an egress row's scope (groups, devices, or every device)",
          {kNameRow, MakeArg("groups", "list", false, "devices in these groups"),
           MakeArg("devices", "list", false, "these device ids"),
           MakeArg("org_wide", "bool", false, "every device")},
          [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
            core::EgressScopeReq sc = egressScopeArgs(a);
            return ok(core::SetEgressScope(s.core(), ctx, org, Str(a, "name"), Actor(p), sc.groups,
                                           sc.devices, sc.org_wide));
          }));
  // Reads leave the principal unnamed: no actor is recorded, and the role in the row is what
  // limits who may call.
  out.push_back(row("egress", "show", VerbRole::kViewer, false, false,
                    "one egress row: prefixes, exit site and gateways, scope and how many devices "
                    "it covers (a gateway's counters read 0 until its next check-in, up to 15 min)",
                    {kNameRow},
                    [](const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
                      return answer(core::ShowEgress(s.core(), ctx, org, Str(a, "name")));
                    }));
  out.push_back(
      row("egress", "catalog-add", VerbRole::kAdmin, true, false,
          "add a vendor destination to the org's egress catalog",
          {MakeArg("name", "string", true, "the catalog entry's name"),
           MakeArg("vendor", "string", true, "who the prefixes belong to"),
           MakeArg("cidrs", "list", true, "public IPv4 prefixes, /24 or longer")},
          [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
            return ok(core::AddEgressCatalog(s.core(), ctx, org, Str(a, "name"), Str(a, "vendor"),
                                             List(a, "cidrs"), Actor(p)));
          }));
  // The three status rows share one template.
  for (auto [verb, status] : {std::pair{"activate", "active"}, std::pair{"deactivate", "retired"},
                              std::pair{"arm", "arming"}}) {
    // The verb and the stored status differ: "deactivate" sets "retired" and "arm" sets "arming".
    // The lambda copies this string, so each row owns its status after the loop variable is gone;
    // capturing by reference would leave it dangling.
    std::string target = status;
    out.push_back(
        row("egress", verb, VerbRole::kAdmin, true, false,
            std::string("set an egress row ") + status, {kNameRow},
            [target](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
              return egressVerb(s, ctx, a, org, p, target);
            }));
  }
  // The listings hand a store query straight to listed(), while the show verbs go through a core
  // operation and answer().
  out.push_back(row("egress", "list", VerbRole::kViewer, false, false, "the org's egress rows", {},
                    [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
                      return listed(s, ctx, org, db::ListEgressRows);
                    }));
  out.push_back(row("egress", "catalog", VerbRole::kViewer, false, false,
                    "the shipped and org egress catalog", {},
                    [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
                      return listed(s, ctx, org, db::ListEgressCatalog);
                    }));
}

// The port profiles.
void profileRows(std::vector<Verb>& out) {
  out.push_back(row(
      "profile", "set", VerbRole::kTech, true, true, "add or change a profile (a named port list)",
      {MakeArg("name", "string", true, "the profile's name"),
       MakeArg("ports", "list", true, "ports or lo-hi ranges")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        // Read once, so that the change and the notice name the same profile.
        std::string name = Str(a, "name");
        // The ports are converted first and judged by SetProfile, so a malformed entry shows up as
        // its error and not as a failure of the conversion. The status is kept in st because both
        // the notice and the answer need it.
        Status st =
            core::SetProfile(s.core(), ctx, org, name, Actor(p), profilePorts(List(a, "ports")));
        techRuleAlert(s, ctx, p, org, "set the port profile", name, st);
        return ok(st);
      }));
  out.push_back(row(
      "profile", "remove", VerbRole::kTech, true, true,
      "remove one of the org's own profiles (an override reverts to the catalog's; refused while "
      "in use otherwise)",
      {MakeArg("name", "string", true, "the profile's name")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        std::string name = Str(a, "name");
        // The change must come before the notice: techRuleAlert looks at st and queues nothing
        // when the removal was refused, for instance because the profile is in use.
        Status st = core::RemoveProfile(s.core(), ctx, org, name, Actor(p));
        techRuleAlert(s, ctx, p, org, "removed the port profile", name, st);
        return ok(st);
      }));
  out.push_back(row("profile", "list", VerbRole::kViewer, false, false,
                    "the catalog and the org's profiles", {},
                    [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
                      return listed(s, ctx, org, db::ListProfiles);
                    }));
  out.push_back(row("profile", "show", VerbRole::kViewer, false, false,
                    "one profile (the org's own over the catalog's) and what carries it: "
                    "devices, NAT resources, live join codes, reservations",
                    {MakeArg("name", "string", true, "the profile's name")},
                    [](const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
                      return answer(core::ShowProfile(s.core(), ctx, org, Str(a, "name")));
                    }));
}

// The inbound rules' changes; a Tech's alerts the Admins.
void ruleChangeRows(std::vector<Verb>& out) {
  // The selectors (from_groups, to_zone, to_groups, to_kinds) are all optional in the table and
  // are forwarded without being checked against each other; just ports and proto are required.
  out.push_back(row(
      "rule", "add", VerbRole::kTech, true, true,
      "add an inbound firewall rule (every rendered rule names a CA); a Tech's change alerts the "
      "org's Admins; a site gateway or relay takes it at its next check-in (its interval: korvel "
      "edge --mode node --interval, 5 minutes unless set)",
      {MakeArg("id", "string", false, "the rule's id (made up if absent)"),
       MakeArg("ports", "string", true, "any | profiles | n | lo-hi"),
       MakeArg("proto", "string", true, "any | tcp | udp | icmp"),
       MakeArg("from_groups", "list", false,
               "from devices with all of these tags (default: every device of the CA)"),
       MakeArg("to_zone", "string", false, "to devices in this zone"),
       MakeArg("to_groups", "list", false, "to devices with these tags"),
       MakeArg(
           "to_kinds", "list", false,
           "to devices of these kinds: endpoint | mobile | lighthouse | fedlighthouse | relay | "
           "gateway")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        std::string id = Str(a, "id");
        // The request is filled by field name, which matters because most fields are text or lists
        // and a mix-up by position would still compile.
        Status st = core::AddRule(s.core(), ctx,
                                  {.org = org,
                                   .id = id,
                                   .ports = Str(a, "ports"),
                                   .proto = Str(a, "proto"),
                                   .from_groups = List(a, "from_groups"),
                                   .to_zone = Str(a, "to_zone"),
                                   .to_groups = List(a, "to_groups"),
                                   .to_kinds = List(a, "to_kinds"),
                                   .Actor = Actor(p)});
        techRuleAlert(s, ctx, p, org, "added the firewall rule", id, st);
        return ok(st);
      }));
  out.push_back(
      row("rule", "remove", VerbRole::kTech, true, true,
          "remove a rule; a Tech's change alerts the org's Admins",
          {MakeArg("id", "string", true, "the rule's id, as rule list shows it")},
          [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
            std::string id = Str(a, "id");
            // RemoveRule decides whether the id exists; its error reaches the caller through
            // ok(st), and the Admins then hear nothing.
            Status st = core::RemoveRule(s.core(), ctx, org, id, Actor(p));
            techRuleAlert(s, ctx, p, org, "removed the firewall rule", id, st);
            return ok(st);
          }));
}

// The firewall zones.
void zoneRows(std::vector<Verb>& out) {
  out.push_back(row("fwzone", "list", VerbRole::kViewer, false, false,
                    "the org's firewall zones: settings, colour, defaults and what each holds", {},
                    [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
                      return answer(core::ListZones(s.core(), ctx, org));
                    }));
  {
    // Adding requires a colour, while fwzone set below takes it as optional because a zone already
    // has one. The two argument lists are kept in separate blocks so that neither can pick up the
    // other's entries.
    std::vector<adminclient::Arg> args{MakeArg("name", "string", true, "the zone's name"),
                                       MakeArg("colour", "string", true, kColourHelp)};
    // Looping over the returned temporary is fine: a range-for keeps it alive until the loop ends.
    for (adminclient::Arg& a : zoneSwitches()) args.push_back(std::move(a));
    out.push_back(
        row("fwzone", "add", VerbRole::kAdmin, true, false,
            "add a firewall zone (settings not given are off)", std::move(args),
            [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
              return ok(core::AddZone(s.core(), ctx, zoneReq(a, org, p)));
            }));
  }
  {
    std::vector<adminclient::Arg> args{MakeArg("name", "string", true, "the zone's name"),
                                       MakeArg("rename", "string", false, "a new name"),
                                       MakeArg("colour", "string", false, kColourHelp)};
    for (adminclient::Arg& a : zoneSwitches()) args.push_back(std::move(a));
    // Offered by set alone, because a new zone has no members whose profiles could need clearing.
    args.push_back(MakeArg("clear_profiles", "bool", false,
                           "clear the members' profiles when the zone stops taking ports"));
    out.push_back(
        row("fwzone", "set", VerbRole::kAdmin, true, false,
            "change a zone's settings, colour or name; turning profile ports off needs "
            "--clear_profiles while members carry some",
            std::move(args),
            [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
              // SetZone's result goes back through answer(), so the caller gets its content; add
              // above reports through ok().
              return answer(core::SetZone(s.core(), ctx, zoneReq(a, org, p)));
            }));
  }
  out.push_back(
      row("fwzone", "remove", VerbRole::kAdmin, true, false,
          "remove a zone; one that holds devices, NAT resources, live codes or rules "
          "needs --move_to",
          {MakeArg("name", "string", true, "the zone's name"),
           MakeArg("move_to", "string", false, "the zone its members and rules move to")},
          [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
            // The zone's name comes before the one its members move to. Both are text, so swapping
            // them would compile and remove the wrong zone.
            return ok(
                core::RemoveZone(s.core(), ctx, org, Str(a, "name"), Str(a, "move_to"), Actor(p)));
          }));
}

}  // namespace verbs_policy

// The builders only append, so the order of these calls is the order of the table: egress,
// profile, the two rule changes, fwzone, then rule list. Each call builds a new, independent
// table.
std::vector<Verb> policyVerbs() {
  using namespace verbs_policy;
  std::vector<Verb> out;
  egressRows(out);
  profileRows(out);
  ruleChangeRows(out);
  zoneRows(out);
  // The rules' list follows the zones in the table.
  out.push_back(row("rule", "list", VerbRole::kViewer, false, false, "the org's rules", {},
                    [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
                      return listed(s, ctx, org, db::ListFirewallRules);
                    }));
  return out;
}

}  // namespace korvel::adminapi
