/*
 * Judges egress prefixes and catalog entries, and turns rows and anchor sites into concrete prefix
 * and gateway lists. The validators gather problems as plain texts so a person can see them
 * together, and the catalog check hands its prefixes to the prefix check. The resolvers and the
 * projection builder instead stop at the first obstacle and return a refusal. No state is kept
 * between calls; the limits come from the profile and the rest from the arguments.
 */
#include "policy/egress/rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ip.h"

namespace korvel::policy::egress {
namespace {

using detail::refuse;
using detail::TrimSpace;

// A prefix text read as an IPv4 network, or the problem with it.
struct Net {
  // Meaningful only while problem is empty.
  IPPrefix prefix;
  std::string problem;
};

Net netOf(std::string_view text) {
  const std::string t(TrimSpace(text));
  if (t.find('/') == std::string::npos)
    return {{}, fmt::format("{}: malformed CIDR (a prefix length is required, e.g. {}/32)", t, t)};
  Result<IPPrefix> p = IPPrefix::Parse(t);
  if (!p) return {{}, t + ": malformed CIDR"};
  if (!p->IsCanonical()) return {{}, t + ": host bits set (use the network address)"};
  if (!p->Addr().Is4()) return {{}, t + ": IPv6 is not supported"};
  return {*p, {}};
}

struct Labelled {
  std::string label;
  IPPrefix prefix;
};

}  // namespace

// Only the first character is barred from being a hyphen: "a-" passes, "-a" does not.
bool SlugOK(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::vector<std::string> Policy::ValidateCIDRs(const std::vector<std::string>& cidrs,
                                               const std::vector<std::string>& endpoints, int floor,
                                               const std::vector<Existing>& existing) const {
  // Zero stands for the profile's floor, which then has to pass the same 8 to 32 range check as a
  // given one.
  const int64_t f = floor == 0 ? Profile.egress_floor : floor;
  if (cidrs.empty()) return {"no CIDRs given"};
  if (f < 8 || f > 32) return {fmt::format("floor /{} is not sane", f)};

  std::vector<IPAddr> infra;
  for (const std::string& e : endpoints) {
    std::string_view host = e;
    host = host.substr(0, host.find(':'));
    if (Result<IPAddr> a = IPAddr::Parse(TrimSpace(host))) infra.push_back(*a);
  }
  std::vector<Labelled> in_use;
  for (const Existing& x : existing) {
    Net n = netOf(x.CIDR);
    // Prefixes in use that do not read are skipped, because the returned problems are about the
    // new list.
    if (!n.problem.empty()) continue;
    in_use.push_back({x.Label.empty() ? "existing" : x.Label, n.prefix});
  }

  std::vector<std::string> problems;
  std::vector<IPPrefix> seen;
  // One prefix can collect several problems. Only an unreadable text and a zero length skip the
  // remaining checks, and those two are not remembered for the duplicate check either.
  for (const std::string& text : cidrs) {
    Net n = netOf(text);
    if (!n.problem.empty()) {
      problems.push_back(std::move(n.problem));
      continue;
    }
    const IPPrefix& p = n.prefix;
    const std::string s = p.String();
    if (p.Bits() == 0) {
      problems.push_back(s + ": 0.0.0.0/0 is never a valid egress destination");
      continue;
    }
    // A smaller number is a wider network: with a floor of 24, /16 is reported and /24 passes.
    if (p.Bits() < f)
      problems.push_back(
          fmt::format("{}: prefix /{} is shorter than the /{} floor", s, p.Bits(), f));
    // At most one of these three range problems is given per prefix, with the overlay supernet
    // named ahead of the NAT one and the public address test last.
    if (p.Overlaps(Profile.overlay_supernet)) {
      problems.push_back(fmt::format("{}: overlaps the overlay supernet {}", s,
                                     Profile.overlay_supernet.String()));
    } else if (p.Overlaps(Profile.nat_supernet)) {
      problems.push_back(
          fmt::format("{}: overlaps the NAT supernet {}", s, Profile.nat_supernet.String()));
    } else if (!PublicV4(p)) {
      problems.push_back(s +
                         ": not a public address (private/loopback/link-local/multicast/reserved)");
    }
    for (const IPAddr& a : infra)
      if (p.Contains(a))
        problems.push_back(fmt::format("{}: contains infrastructure address {}", s, a.String()));
    for (const Labelled& x : in_use)
      if (x.prefix.Overlaps(p))
        problems.push_back(
            fmt::format("{}: overlaps existing {} {}", s, x.label, x.prefix.String()));
    // Compares whole prefixes, so just an exact repeat counts. The prefix is stored even if it had
    // problems, so its repeat is flagged too.
    if (std::find(seen.begin(), seen.end(), p) != seen.end())
      problems.push_back(s + ": duplicate in this list");
    seen.push_back(p);
  }
  return problems;
}

std::vector<std::string> Policy::ValidateCatalogEntry(std::string_view key,
                                                      const std::optional<CatalogEntry>& entry,
                                                      const std::vector<std::string>& endpoints,
                                                      const std::vector<Existing>& existing) const {
  std::vector<std::string> problems;
  if (!SlugOK(key))
    problems.push_back(fmt::format("catalog key '{}' is not a lowercase slug", key));
  // A missing entry has no fields to examine, so the check ends here, still reporting a bad key
  // found above.
  if (!entry) {
    problems.push_back(fmt::format("catalog entry '{}' is not an object", key));
    return problems;
  }
  // The kind stays text: another kind is one problem listed beside the
  // entry's others, not a failure to read it.
  if (entry->kind != "vendor")
    problems.push_back(
        fmt::format("catalog entry '{}': kind must be 'vendor' (vendor destinations only)", key));
  if (TrimSpace(entry->vendor).empty())
    problems.push_back(fmt::format("catalog entry '{}': vendor is required", key));
  // Floor 0 selects the profile's. An entry without prefixes gets "no CIDRs given" from this call.
  std::vector<std::string> more = ValidateCIDRs(entry->cidrs, endpoints, 0, existing);
  problems.insert(problems.end(), more.begin(), more.end());
  return problems;
}

Result<render::profile::EgressEntry> Policy::BuildProjectionEntry(
    std::string name, std::vector<std::string> cidrs, std::string status,
    std::vector<std::string> anchor_sites, std::vector<std::string> via,
    std::vector<std::string> device_scope) const {
  const std::vector<std::string>& statuses = Profile.egress_gateway_statuses;
  // The status is the one argument checked; the others go into the entry as they were given.
  if (std::find(statuses.begin(), statuses.end(), status) == statuses.end())
    return Fail(refuse(fmt::format("status '{}' does not render (projected statuses: {})", status,
                                   pyTupleStr(statuses))));
  // Filled by position, so the order must follow EgressEntry's fields. Several neighbours share a
  // type, and a swap between them would still compile.
  return render::profile::EgressEntry{std::move(name),   std::move(cidrs),
                                      std::move(status), std::move(anchor_sites),
                                      std::move(via),    std::move(device_scope)};
}

Result<std::vector<std::string>> ResolveRowCIDRs(const Catalog& catalog, std::string_view row,
                                                 std::string_view catalog_ref,
                                                 const ListValue& cidrs) {
  const std::string_view ref = TrimSpace(catalog_ref);
  std::vector<std::string> own = ParseList(cidrs);
  // Equal emptiness means both or neither: no prefixes and no ref compares true with true, both
  // present compares false with false, and either way the row is refused. A ref of blanks alone
  // counts as absent, since it was trimmed.
  if (own.empty() == ref.empty())
    return Fail(refuse(fmt::format(
        "row '{}' must carry exactly one of catalog_ref / cidrs (has ref='{}', cidrs={})", row, ref,
        pyList(own))));
  if (ref.empty()) return own;
  auto it = catalog.find(ref);
  // An unknown key, an entry that is not an object and an entry without prefixes all lead to the
  // same refusal. The order matters: the iterator and the optional are tested before they are
  // dereferenced.
  if (it != catalog.end() && it->second && !it->second->cidrs.empty()) return it->second->cidrs;
  return Fail(
      refuse(Fill("'{key}' is not in the egress catalog. A Zizadi-Radudir adds it with "
                  "`egress catalog-add`, then re-run.",
                  {{"key", std::string(ref)}})));
}

Result<std::vector<std::string>> ResolveVia(const std::vector<std::string>& anchor_sites,
                                            const render::profile::V0Policy& policy) {
  if (anchor_sites.empty()) return Fail(refuse("no anchor sites given"));
  // Keys and pointers refer into policy, which outlives this call, so nothing is copied. If two
  // entries share a site name, the later one wins. The sorted order also gives the list of known
  // sites in the refusal a stable order.
  std::map<std::string_view, const render::profile::V0NATSite*> index;  // sorted by name
  for (const render::profile::V0NATSite& s : policy.nat_sites)
    if (!s.site.empty()) index[s.site] = &s;
  std::vector<std::string> via;
  for (const std::string& anchor : anchor_sites) {
    auto it = index.find(anchor);
    if (it == index.end()) {
      std::vector<std::string> known;
      for (const auto& [name, site] : index) known.emplace_back(name);
      return Fail(refuse(
          fmt::format("anchor site '{}' is not in this client's policy nat_sites (known: {})",
                      anchor, known.empty() ? std::string("none") : pyList(known))));
    }
    // Copies the non-empty names, so the move into via below leaves the policy untouched.
    std::vector<std::string> gateways;
    for (const std::string& g : it->second->gateways)
      if (!g.empty()) gateways.push_back(g);
    if (gateways.empty())
      return Fail(refuse(
          fmt::format("anchor site '{}' has no gateways recorded in its nat_sites entry", anchor)));
    // Keeps first appearances: anchors with gateways [g1, g2] and [g2, g3] give [g1, g2, g3]. A
    // later anchor that fails discards the whole list, so callers never get a partial one.
    for (std::string& g : gateways)
      if (std::find(via.begin(), via.end(), g) == via.end()) via.push_back(std::move(g));
  }
  return via;
}

}  // namespace korvel::policy::egress
