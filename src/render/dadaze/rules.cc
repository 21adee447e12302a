// The inbound firewall entries of one device. Every entry names the CA that
// must have signed the peer, so a peer is judged by its CA as well as by
// its groups.
#include <algorithm>

#include "render/dadaze/korvel.h"

namespace korvel::render::dadaze {

namespace {

bool Contains(const std::vector<std::string>& l, std::string_view s) {
  return std::find(l.begin(), l.end(), s) != l.end();
}

bool IsInfra(DeviceKind kind) {
  return kind == DeviceKind::kLighthouse || kind == DeviceKind::kFedLighthouse ||
         kind == DeviceKind::kRelay || kind == DeviceKind::kGateway;
}

bool PortIsText(const PortValue& pv, std::string_view t) {
  const std::string* s = std::get_if<std::string>(&pv.v);
  return s && *s == t;
}

}  // namespace

// The order of the checks matters: infrastructure kinds, the "tech" zone and tech-only rules are
// admitted before the zone lookup, so for them an unknown or TechsOnly zone does not refuse the
// rule.
bool ZoneAdmits(const Rule& r, const Org& org, const Device& d) {
  if (IsInfra(d.Kind)) return true;
  if (d.Zone == "tech") return true;
  // Exactly one group is required: {"tech", "ops"} loses this exception and is judged by the zone
  // like any other rule.
  if (r.FromCA == "own" && r.FromGroups.size() == 1 && r.FromGroups[0] == "tech") return true;
  auto z = org.Zones.find(d.Zone);
  if (z == org.Zones.end() || z->second.TechsOnly) return false;
  if (r.Source == "zone:ping") return z->second.Ping;
  if (r.Source == "zone:profiles") return z->second.TakesProfiles;
  // A rule whose port is "profiles" needs a zone that takes profiles even when its Source does not
  // say so.
  if (PortIsText(r.Port, "profiles")) return z->second.TakesProfiles;
  return true;
}

// Filters the rule against the device, then appends one entry per pair of port and CA, ports in
// the outer loop. The local_cidr argument is what gets written; r.LocalCIDR is not read here, so a
// caller can repeat a rule for another address. Nothing is appended when any filter fails.
void AppendRuleEntries(List& out, const std::vector<Partner>& partners, const Rule& r,
                       const Org& org, const Device& d, std::string_view local_cidr) {
  if (!ZoneAdmits(r, org, d)) return;
  // An empty target list sets no limit. Lists that are filled must all match, while one hit within
  // a list is enough.
  if (!r.ToZones.empty() && !Contains(r.ToZones, d.Zone)) return;
  if (!r.ToKinds.empty() && !Contains(r.ToKinds, Text(d.Kind))) return;
  if (!r.ToDevices.empty() && !Contains(r.ToDevices, d.ID)) return;
  if (!r.ToGroups.empty() &&
      std::none_of(d.Groups.begin(), d.Groups.end(),
                   [&](const std::string& g) { return Contains(r.ToGroups, g); }))
    return;

  std::vector<std::string> cas;
  if (r.FromCA == "own") {
    for (const OrgCA& ca : org.CAs) cas.push_back(ca.SHA);
  } else {
    // A partner's rule counts only if its CA is among the partners passed in; otherwise the device
    // would get an entry for a CA the caller did not list.
    if (std::none_of(partners.begin(), partners.end(),
                     [&](const Partner& p) { return p.CASHA == r.FromCA; }))
      return;
    cas.push_back(r.FromCA);
  }

  std::vector<PortValue> ports;
  // Profiles that expand to no valid port leave the list empty, and so yield no entry. Any other
  // port is only normalised, not validated, which lets "any" through.
  if (PortIsText(r.Port, "profiles"))
    ports = ExpandProfiles(d.Profiles, org.Catalog);
  else
    ports.push_back(NormNum(r.Port));

  for (const PortValue& port : ports) {
    for (const std::string& sha : cas) {
      M e{{"port", PortToValue(port)}, {"proto", r.Proto.empty() ? "any" : r.Proto}};
      if (!r.FromGroups.empty()) {
        List groups(r.FromGroups.begin(), r.FromGroups.end());
        e.e.push_back({"groups", std::move(groups)});
      }
      e.e.push_back({"ca_sha", sha});
      if (!local_cidr.empty()) e.e.push_back({"local_cidr", std::string(local_cidr)});
      out.push_back(std::move(e));
    }
  }
}

List RenderRule(const KorvelProfile&, const std::vector<Partner>& partners, const Rule& r,
                const Org& org, const Device& d) {
  List out;
  AppendRuleEntries(out, partners, r, org, d, r.LocalCIDR);
  return out;
}

List RuleInbound(const KorvelProfile& p, const Org& org, const Device& d,
                 const std::vector<Partner>& partners) {
  List out;
  for (const Rule& r : org.Rules) AppendRuleEntries(out, partners, r, org, d, r.LocalCIDR);
  return out;
}

bool IsLighthouseICMP(const Value& e, std::string_view sha) {
  const M* m = e.as<M>();
  // Exactly three keys: a further key such as groups or local_cidr narrows the entry, so it must
  // not stand in for the unrestricted one. Key order does not matter.
  if (!m || m->size() != 3) return false;
  auto text = [&](std::string_view k, std::string_view want) {
    const Value* v = Find(*m, k);
    const std::string* s = v ? v->as<std::string>() : nullptr;
    return s && *s == want;
  };
  return text("port", "any") && text("proto", "icmp") && text("ca_sha", sha);
}

List WithLighthouseICMP(List in, const std::vector<Partner>& partners, const Org& org) {
  std::vector<std::string> shas;
  for (const OrgCA& ca : org.CAs) shas.push_back(ca.SHA);
  for (const Partner& p : partners) shas.push_back(p.CASHA);
  for (const std::string& sha : shas) {
    // The search covers entries added in earlier rounds too, so a fingerprint listed twice still
    // gets one entry.
    if (std::any_of(in.begin(), in.end(), [&](const Value& e) { return IsLighthouseICMP(e, sha); }))
      continue;
    in.push_back(M{{"port", "any"}, {"proto", "icmp"}, {"ca_sha", sha}});
  }
  return in;
}

}  // namespace korvel::render::dadaze
