/*
 * Turns admin requests about sites, NAT resources and org prefixes into core calls, and describes
 * those requests as rows of the verb table. siteVerbs builds the rows through row(), which puts
 * the org argument ahead of the row's own and wraps the run in withOrg, so a run gets its org as a
 * ready OrgID. A run reads its arguments by name, turns texts into prefixes, addresses and numbers
 * with the parsers here, and hands the result to the core with the caller as actor. A text that
 * doesn't parse is answered through refuse and carries no answer. The functions share no state:
 * what one call leaves for the next is in the core's store.
 */
#include "adminapi/verbs_site.h"

#include <boost/json.hpp>
#include <charconv>
#include <string>
#include <utility>

#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_common.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "core/core.h"
#include "core/fleet/orgv4.h"
#include "core/netpolicy/nat64_verbs.h"
#include "core/netpolicy/policy.h"
#include "core/netpolicy/site_ranges.h"
#include "core/registry/statements.h"
#include "core/service/errors.h"
#include "core/service/org_rows.h"
#include "store/db/core.h"

namespace korvel::adminapi {

using adminclient::Arg;
using adminclient::Args;

namespace verbs_site {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // Text that is empty or all blanks has no first index to cut from, so it ends here as an empty
  // view.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A whole decimal integer with an optional sign.
Result<int64_t> wholeNumber(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so one plus is dropped first: "+22" is read
  // as "22".
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The sign comparison catches "+-5": with the plus gone, "-5" would parse, yet the original text
  // doesn't start with a minus. A lone "+" leaves no digits. The end check refuses trailing text,
  // such as "443/tcp", where parsing stops at the slash.
  if (digits.empty() || digits.starts_with('-') != s.starts_with('-') ||
      ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return Fail(Quote(s) + " isn't a whole number");
  // On overflow from_chars still moves end past all the digits and leaves v at 0, so this check
  // has to come before v is returned. A text with both too many digits and a trailing letter has
  // already failed above as no whole number.
  if (ec == std::errc::result_out_of_range) return Fail(Quote(s) + " is out of range");
  return v;
}

// Every element of the list argument, trimmed, through parse; the first
// failure refuses "<name>: <reason>".
template <class T, class Parse>
Result<std::vector<T>> eachTrimmed(const Args& a, std::string_view name, Parse parse) {
  // Parsed values keep the order of the list and duplicates stay. A missing or empty list gives an
  // empty vector, not an error.
  std::vector<T> out;
  for (const std::string& e : adminclient::List(a, name)) {
    Result<T> v = parse(trim(e));
    // The argument's name goes in front of the parser's reason, because the parser sees one
    // element and can't tell which argument it came from.
    if (!v) return Fail(core::Refusef("{}: {}", name, v.error().text()));
    out.push_back(*v);
  }
  return out;
}

// Of the three builders only this one can mark an argument as required; the other two leave that
// field at its default.
Arg str(std::string name, std::string help, bool required = false) {
  return {.name = std::move(name), .type = "string", .required = required, .help = std::move(help)};
}
Arg list(std::string name, std::string help) {
  return {.name = std::move(name), .type = "list", .help = std::move(help)};
}
Arg boolean(std::string name, std::string help) {
  return {.name = std::move(name), .type = "bool", .help = std::move(help)};
}

// Carries the error on unchanged, so a refusal made by the core keeps its own kind and text. The
// answer is null.
RunAnswer refuse(Error e) { return {.answer = nullptr, .err = Fail(std::move(e))}; }

// Both prefix arguments are parsed before the one core call, so a malformed one stops the request
// before the core sees it.
RunAnswer siteAdd(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  Result<std::vector<IPPrefix>> lans = lanPrefixes(a);
  if (!lans) return refuse(lans.error());
  Result<std::optional<IPPrefix>> slice = prefixArg(a, "nat_slice");
  if (!slice) return refuse(slice.error());
  // An empty lan_iface counts as not given: the core gets no interface instead of one with an
  // empty name.
  std::optional<std::string> iface;
  if (std::string v = adminclient::Str(a, "lan_iface"); !v.empty()) iface = std::move(v);
  Result<std::string> id = core::AddSite(s.core(), ctx, org, adminclient::Str(a, "name"), *lans,
                                         *slice, iface, Actor(p));
  if (!id) return refuse(id.error());
  return {.answer = boost::json::object{{"site", *id}}, .err = Ok()};
}

// The checks run from the general to the particular: the argument that can't change, then whether
// there is anything to change, then the combination, then the value. The first one to fail decides
// the text the caller sees, and the tests pin that order.
RunAnswer siteSet(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  // Tests that the key is present, whatever its value. An empty nat_slice is therefore a request
  // to remove the slice, and an empty nat64_prefix is still refused.
  auto has = [&](std::string_view n) { return adminclient::Has(a, n); };
  if (has("nat64_prefix"))
    return refuse(core::Refusef(
        "a site's IPv6 NAT /96 never changes: its addresses are in names and configs"));
  if (!has("lan_iface") && !has("lan_cidrs") && !has("nat_slice"))
    return refuse(core::Refusef("site set changes --lan_iface, --lan_cidrs or --nat_slice"));
  if (has("nat_slice") && (has("lan_iface") || has("lan_cidrs")))
    return refuse(core::Refusef(
        "site set --nat_slice goes on its own: run --lan_iface or --lan_cidrs as a separate site "
        "set"));
  // Stays empty when nat_slice is the empty text, and SetSiteNATSlice takes that as removal.
  std::optional<IPPrefix> slice;
  if (has("nat_slice")) {
    Result<std::optional<IPPrefix>> parsed = prefixArg(a, "nat_slice");
    if (!parsed) return refuse(parsed.error());
    slice = *parsed;  // none removes the slice
  }
  std::string site = adminclient::Str(a, "site");
  std::string actor = Actor(p);
  // Each change is its own core call and transaction: a later failure
  // leaves the earlier change applied.
  if (has("lan_iface")) {
    if (Status st = core::SetSiteLANIface(s.core(), ctx, org, site,
                                          adminclient::Str(a, "lan_iface"), actor);
        !st)
      return refuse(st.error());
  }
  if (has("lan_cidrs")) {
    Result<std::vector<IPPrefix>> lans = lanPrefixes(a);
    if (!lans) return refuse(lans.error());
    if (Status st = core::SetSiteLANs(s.core(), ctx, org, site, actor, *lans); !st)
      return refuse(st.error());
  }
  // The checks above keep nat_slice from coming with the other two, so when this call runs it is
  // the only change of the request.
  if (has("nat_slice")) return ok(core::SetSiteNATSlice(s.core(), ctx, org, site, slice, actor));
  return ok(Ok());
}

// The org alone selects the rows, so the caller and the remaining arguments go unused.
RunAnswer siteList(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  auto sites = core::ListOrgRows(s.core(), ctx, org, store::db::ListSites);
  if (!sites) return refuse(sites.error());
  return {.answer = toJSON(*sites), .err = Ok()};
}

// Empty: no list at all (the core then restricts no port).
std::optional<std::vector<int64_t>> portsOrNone(std::vector<int64_t> ports) {
  // Both an absent ports argument and an empty list arrive here as an empty vector, so the two
  // mean the same to nat add.
  if (ports.empty()) return std::nullopt;
  return ports;
}

// Builds one request for both families and picks the core call at the end. The verb refuses only
// what it can judge from the arguments themselves; that an IPv6 resource needs a name, or that the
// https scheme is a known one, is left to the core.
RunAnswer natAdd(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  // Comes first because the request below is built with the parsed address in place.
  Result<IPAddr> lan = IPAddr::Parse(adminclient::Str(a, "lan_ip"));
  if (!lan) return refuse(core::Refusef("lan_ip: {}", lan.error().text()));
  core::AddNatReq req{.org = org,
                      .site = adminclient::Str(a, "site"),
                      .lan_ip = *lan,
                      .zone = adminclient::Str(a, "zone"),
                      .profiles = adminclient::List(a, "profiles"),
                      .name = adminclient::Str(a, "name"),
                      .state = adminclient::Str(a, "state"),
                      .icon = adminclient::Str(a, "icon"),
                      .Actor = Actor(p)};
  bool v4 = adminclient::Bool(a, "ipv4");
  if (v4 && !req.name.empty())
    return refuse(
        core::Refusef("an --ipv4 resource takes no name: names answer AAAA only (ADR-7)"));
  // With no text nat_ip stays unset and the core picks the address. The text is parsed the same
  // way for both families.
  if (std::string text = adminclient::Str(a, "nat_ip"); !text.empty()) {
    Result<IPAddr> nat = IPAddr::Parse(text);
    if (!nat) return refuse(core::Refusef("nat_ip: {}", nat.error().text()));
    req.nat_ip = *nat;
  }
  Result<std::vector<int64_t>> ports = parseNatPorts(a);
  if (!ports) return refuse(ports.error());
  req.ports = portsOrNone(std::move(*ports));
  Result<std::optional<core::HTTPSFront>> front = parseHTTPSFront(adminclient::Str(a, "https"));
  if (!front) return refuse(front.error());
  req.https = *front;
  // AddNat reports just the id and the address, so the answer is put together here. It sets no
  // name, since an IPv4 resource has none.
  if (v4) {
    Result<core::AddedNat> added = core::AddNat(s.core(), ctx, req);
    if (!added) return refuse(added.error());
    return {.answer = toJSON(core::AddNatResult{
                .nat = added->id, .family = "v4", .nat_ip = added->nat_ip.String()}),
            .err = Ok()};
  }
  core::Answered<core::AddNatResult> r = core::AddNat64(s.core(), ctx, req);
  // AddNat64 can return an error along with an answer. With an empty nat id there is nothing to
  // report and the error goes out as a plain refusal; with an id, both are passed on, so the
  // caller still learns which resource the error is about.
  if (!r.err && r.answer.nat.empty()) return refuse(r.err.error());
  return {.answer = toJSON(r.answer), .err = r.err};
}

// Fills in only the fields whose keys are present, so that a caller can change the zone without
// resending the name, ports or icon. Absent keys leave their fields unset in the request.
RunAnswer natSet(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  auto has = [&](std::string_view n) { return adminclient::Has(a, n); };
  // Presence alone refuses, so ipv4 set to false is turned down as well.
  if (has("ipv4"))
    return refuse(
        core::Refusef("a NAT resource's family isn't changeable: remove it and add it again"));
  core::SetNatReq req{.org = org, .id = adminclient::Str(a, "id"), .Actor = Actor(p)};
  if (has("name")) req.name = adminclient::Str(a, "name");
  if (has("zone")) req.zone = adminclient::Str(a, "zone");
  if (has("profiles")) req.profiles = adminclient::List(a, "profiles");
  if (has("icon")) req.icon = adminclient::Str(a, "icon");  // empty clears it
  if (has("ports")) {
    Result<std::vector<int64_t>> ports = parseNatPorts(a);
    if (!ports) return refuse(ports.error());
    req.ports = portsOrNone(std::move(*ports));
  }
  // Read without a presence check because an absent and an empty https both parse to no front. An
  // empty value therefore can't ask for removal, which is what no_https is for.
  Result<std::optional<core::HTTPSFront>> front = parseHTTPSFront(adminclient::Str(a, "https"));
  if (!front) return refuse(front.error());
  req.https = *front;
  req.no_https = adminclient::Bool(a, "no_https");
  return ok(core::SetNat(s.core(), ctx, req));
}

RunAnswer natRemove(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  return ok(core::RemoveNat(s.core(), ctx, org, adminclient::Str(a, "id"), Actor(p)));
}

RunAnswer natList(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  return answer(core::ListNat(s.core(), ctx, org));
}

// One row with two jobs. With an approval it finishes that registry request and answers how many
// statements were submitted; without one it asks the core for a new prefix. The two answers have
// different shapes.
RunAnswer natPrefixAdd(const Context& ctx, Server& s, Principal p, const Args& a,
                       const OrgID& org) {
  if (std::string approval = adminclient::Str(a, "approval"); !approval.empty()) {
    Result<int64_t> n = core::FinishStatements(s.core(), ctx, org, approval, Actor(p));
    if (!n) return refuse(n.error());
    return {.answer = boost::json::object{{"submitted", *n}}, .err = Ok()};
  }
  return answer(core::AddNATPrefix(s.core(), ctx, org, Actor(p)));
}

RunAnswer orgV4Add(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  // Only a missing size is filled in here. A given one goes on as it is, and AddOrgV4 turns down
  // 25, for instance.
  int size = adminclient::Has(a, "size") ? static_cast<int>(adminclient::Int(a, "size")) : 24;
  // The range waits for the Owner's trust document: answered as pending
  // with its record.
  return pending(core::AddOrgV4(s.core(), ctx, org, size, Actor(p)));
}

// A row of this group: the org argument first, the run through withOrg.
Verb row(std::string noun, std::string verb, VerbRole role, std::string help, std::vector<Arg> args,
         OrgRunFn run, bool write, bool dry, bool batch) {
  // The three flags arrive by position as write, dry, batch. A row ending in true, false, true
  // changes data, offers no dry run and may go in a batch; swapping two of them still compiles.
  Verb v{.noun = std::move(noun),
         .verb = std::move(verb),
         .help = std::move(help),
         .write = write,
         .dry_run = dry,
         .role = std::move(role),
         .batch = batch};
  // withOrg relies on an org argument, so it is added here for every row and the rows below don't
  // list it.
  v.args.push_back(orgArg);
  for (Arg& x : args) v.args.push_back(std::move(x));
  v.Run = withOrg(std::move(run));
  return v;
}

}  // namespace verbs_site

Result<std::vector<IPPrefix>> lanPrefixes(const Args& a) {
  return verbs_site::eachTrimmed<IPPrefix>(a, "lan_cidrs", IPPrefix::Parse);
}

Result<std::vector<int64_t>> parseNatPorts(const Args& a) {
  return verbs_site::eachTrimmed<int64_t>(a, "ports", verbs_site::wholeNumber);
}

// Splits at the first colon: "8443:https" has it at index 4, giving port "8443" and scheme
// "https". Neither half is trimmed, and the scheme isn't checked against a list.
Result<std::optional<core::HTTPSFront>> parseHTTPSFront(std::string_view text) {
  if (text.empty()) return std::optional<core::HTTPSFront>();
  size_t colon = text.find(':');
  // Without a colon find returns npos, and substr then takes the whole text as the port.
  std::string_view port = text.substr(0, colon);
  std::string_view scheme = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  Result<int64_t> n = verbs_site::wholeNumber(port);
  // The number parser's own reason is dropped in favour of the expected form with the whole text
  // quoted, so a port too large for 64 bits gets this message too.
  if (!n) return Fail(core::Refusef("https: {} isn't <lan-port>[:http|https]", Quote(text)));
  return std::optional<core::HTTPSFront>(
      core::HTTPSFront{.lan_port = *n, .upstream = scheme.empty() ? "http" : std::string(scheme)});
}

std::vector<Verb> siteVerbs() {
  using namespace verbs_site;
  std::vector<Verb> out;

  Verb add = row("site", "add", VerbRole::kAdmin, "add a site",
                 {str("name", "the site's name", true), list("lan_cidrs", "every LAN CIDR"),
                  str("nat_slice",
                      "the site's own IPv4 prefix for its IPv4 1:1 NAT resources (needs the "
                      "org's IPv4 range; clear of the org's ranges)"),
                  str("lan_iface", "the LAN NIC its gateways masquerade out of (e.g. eth0)")},
                 siteAdd, true, true, true);
  // The exemption holds only for calls that ExemptIf accepts. org has to be in its list because it
  // is an argument of this row like the others; adding lan_cidrs to the call ends the exemption.
  add.step_up_exempt = "a new site with only a name changes no reachability";
  add.ExemptIf = onlyArgs({"org", "name"});
  out.push_back(std::move(add));

  // nat64_prefix is listed although siteSet refuses it, so the help can say that the /96 is fixed.
  out.push_back(
      row("site", "set", VerbRole::kAdmin,
          "change a site's LAN NIC, LAN ranges or IPv4 NAT range (its IPv6 NAT /96 never changes)",
          {str("site", "the site's id or name", true),
           str("lan_iface", "the LAN NIC its gateways masquerade out of"),
           list("lan_cidrs", "every LAN CIDR (replaces the list)"),
           str("nat_slice",
               "the IPv4 prefix kept for the site's IPv4 1:1 NAT resources (needs the org's IPv4 "
               "range); '' removes it; changed or removed only while no IPv4 1:1 resource uses it"),
           str("nat64_prefix", "refused: a site's /96 never changes")},
          siteSet, true, true, true));

  out.push_back(
      row("site", "list", VerbRole::kViewer, "the org's sites", {}, siteList, false, false, false));

  out.push_back(
      row("nat", "add", VerbRole::kAdmin,
          "make a LAN IPv4 host reachable: by default an IPv6 address in the site's NAT /96 and a "
          "name; --ipv4 maps it into the site's IPv4 slice instead (a 1:1 NAT, no name)",
          {str("site", "the site's id or name", true),
           str("lan_ip", "the LAN host's IPv4 address, inside one of the site's LAN CIDRs", true),
           str("name", "the DNS label (required for IPv6)"),
           boolean("ipv4", "the non-default IPv4 path (a 1:1 NAT, no name)"),
           str("nat_ip", "--ipv4 only: allocated from the site's slice if absent"),
           list("ports", "the ports it is reachable on (443/tcp, 3389/tcp, ...)"),
           str("zone", "the resource's zone"),
           list("profiles", "its port profiles (a zone that takes them)"),
           str("icon",
               "a glyph name from the design library (printer, scale, camera, ...): the "
               "resource's icon"),
           str("https", "IPv6 only: an HTTPS front on the gateway pair to <lan-port>[:http|https]"),
           str("state", "the name's state: internal (default) or gated")},
          natAdd, true, true, true));

  out.push_back(row(
      "nat", "set", VerbRole::kAdmin,
      "change a NAT resource's name, ports, zone, profiles or HTTPS front (the family isn't "
      "changeable: remove and add)",
      {str("id", "the NAT resource's id, as nat list shows it", true), str("name", "the DNS label"),
       list("ports", "the ports it is reachable on (replaces them)"),
       str("zone", "the resource's zone"), list("profiles", "its port profiles (replaces them)"),
       str("https", "<lan-port>[:http|https]"), boolean("no_https", "remove the HTTPS front"),
       boolean("ipv4", "refused: the family isn't changeable"),
       str("icon",
           "a glyph name from the design library (printer, scale, camera, ...); an empty "
           "value clears it")},
      natSet, true, true, true));

  out.push_back(row("nat", "remove", VerbRole::kAdmin, "remove a NAT mapping",
                    {str("id", "the NAT resource's id, as nat list shows it", true)}, natRemove,
                    true, true, true));

  out.push_back(row("nat", "list", VerbRole::kViewer,
                    "the org's NAT resources: family, address, name and site", {}, natList, false,
                    false, false));

  Verb prefix = row("org", "nat-prefix add", VerbRole::kOwner,
                    "give the org another IPv6 NAT /64, drawn from Korvel's NAT pool "
                    "(fd14:4fbb:fff0::/44); --approval submits a registry request approved earlier",
                    {str("approval", "an approved registry request, to sign and submit")},
                    natPrefixAdd, true, false, true);
  // Covers only the approval half of natPrefixAdd: onlyFinish decides per call, and the reason
  // text speaks of an approval given before.
  prefix.step_up_exempt = "finishes what the Owner's signer-verified approval fixed";
  prefix.ExemptIf = onlyFinish;
  out.push_back(std::move(prefix));

  // The size argument is written out because the builders above make no int. This row offers
  // neither a dry run nor batching.
  out.push_back(
      row("org", "v4 add", VerbRole::kOwner,
          "give an org with no IPv4 range one from Korvel's pool (a /24; --size 23 or 22 "
          "for more): stages a CA carrying it for the Owner's trust doc; korvel ca flip "
          "then gives the org the range and its devices their addresses",
          {{.name = "size",
            .type = "int",
            .help = "the range's prefix length: 24 (the default, 253 devices), 23 or 22"}},
          orgV4Add, true, false, false));
  return out;
}

}  // namespace korvel::adminapi
