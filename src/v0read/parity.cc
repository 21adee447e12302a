/*
 * Compares the infrastructure recorded in a v0 read with the org's current state and sorts the
 * findings into differences, notes and work to do after devices claim. Relays come first, then
 * sites with their gateways, NAT addresses and egress rows. Sites, NAT and egress are each walked
 * from the read's side and then from the org's, with a set of names seen linking the two passes.
 * Only differences keep the result from being clean. Nothing is changed in the org: the messages
 * tell the operator which command to run.
 */
#include "v0read/parity.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/egress_status.h"
#include "base/gotext.h"
#include "base/placement_kind.h"
#include "core/netpolicy/egress_scope.h"
#include "render/nft/v0ruleset.h"
#include "v0read/read.h"

namespace korvel::v0read {
namespace {

// Order and repetition don't matter.
template <class T>
bool SameSet(const std::vector<T>& a, const std::vector<T>& b) {
  // Compares as sets, so {a, a, b} equals {b, a}.
  return std::set<T>(a.begin(), a.end()) == std::set<T>(b.begin(), b.end());
}

// The read keeps prefixes as text, so the org's are turned into text to compare. Equality is by
// spelling: a range written in two ways counts as different.
std::vector<std::string> Texts(const std::vector<IPPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// Puts the separator between items only; an empty list gives an empty text.
std::string JoinWith(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// True once the device has a time since when its edge is live. It says nothing of the present
// status, so callers test for active as well.
bool Latched(const store::db::Device& d) { return d.edge_live_since.has_value(); }

}  // namespace

// The method has the same name as its return type, so the type needs the word struct in front
// wherever it is meant. The lookup maps hold pointers into st, which stay valid because st isn't
// changed during the call.
struct InfraParity Read::InfraParity(const InfraState& st) const {
  struct InfraParity out;
  auto diff = [&](std::string s) { out.differences.push_back(std::move(s)); };
  auto note = [&](std::string s) { out.notes.push_back(std::move(s)); };
  // The NAT slice and the profiles are compared only for a read in this format; for others the
  // slice becomes a note.
  const bool v2 = format == kFormatV2;
  using render::nft::SlugifySite;

  // Sites are matched by slug, because the read knows them by name and the org by id. The second
  // map leads back from id to slug for the anchor sites of egress rows.
  std::map<std::string, const store::db::Site*> sites;
  std::map<std::string, std::string> siteSlug;  // id -> slug
  for (const auto& s : st.sites) {
    sites[s.slug] = &s;
    siteSlug[s.id] = s.slug;
  }
  // Counted under the slugged site name, so that it can be looked up with the same key as the site
  // loop uses.
  std::map<std::string, int> gateways;
  for (const auto& r : infra_.rows)
    if (r.role == DeviceKind::kGateway) ++gateways[SlugifySite(r.site)];

  // A relay row with a site is one the org must run itself at that site; a relay row without one
  // counts as hosted.
  std::vector<std::string> siteRelays;
  int hosted = 0;
  for (const auto& r : infra_.rows) {
    if (r.role == DeviceKind::kLighthouse)
      note(fmt::format("lighthouse {} ({}): Korvel's are hosted (decision 453)", r.name, r.v4));
    else if (r.role == DeviceKind::kRelay && !r.site.empty())
      siteRelays.push_back(fmt::format("{} ({}) at site {}", r.name, r.v4, r.site));
    else if (r.role == DeviceKind::kRelay)
      ++hosted;
  }

  // A placement alone isn't enough: its device must also be in the edge list as an active relay.
  auto activeRelay = [&](std::string_view id) {
    return std::any_of(st.edge.begin(), st.edge.end(), [&](const store::db::Device& d) {
      return d.id == id && d.kind == DeviceKind::kRelay && d.status == DeviceStatus::kActive;
    });
  };
  // Tested from the most basic obstacle on, so one message at most comes out: setting unreadable,
  // setting off, nothing placed, fewer than before. With 2 in v0, 0 live placements is a
  // difference, 1 is only a note, and 2 says nothing.
  if (hosted > 0) {
    int live = 0;
    // The listing's kind as the admin API sent it: one this reader doesn't
    // know is no relay.
    for (const auto& p : st.placements)
      if (ParseEnum<PlacementKind>(p.kind) == PlacementKind::kRelay && !p.device.empty() &&
          activeRelay(p.device))
        ++live;
    if (st.hosted_relay_unread)
      diff("hosted relays: the org's hosted_relay setting doesn't read as true or false");
    else if (!st.hosted_relay)
      diff(
          fmt::format("hosted relays: v0 has {}; the org has none (operator: edge relay --hosted "
                      "true)",
                      hosted));
    else if (live == 0)
      diff(
          fmt::format("hosted relays: set, not placed yet (0 live relay placements; v0 has {}): "
                      "wait for the reconciler, then edge placements",
                      hosted));
    else if (live < hosted)
      note(fmt::format("hosted relays: {} live, v0 has {} (one per relay host)", live, hosted));
  }

  if (!siteRelays.empty()) {
    // Devices that have a placement are hosted ones. They are left out below, or a hosted relay
    // would pass for a site relay.
    std::set<std::string> serving;
    for (const auto& p : st.placements)
      if (!p.device.empty()) serving.insert(p.device);
    int latched = 0;
    for (const auto& d : st.edge)
      if (d.kind == DeviceKind::kRelay && d.status == DeviceStatus::kActive && Latched(d) &&
          !serving.contains(d.id))
        ++latched;
    // More relays than v0 had is fine; fewer is a difference. With two in v0 and one latched, the
    // message names both of v0's, since it can't tell which one is lacking.
    if (latched < int(siteRelays.size()))
      diff(
          fmt::format("site relays: v0 runs {} ({}); the org has {} latched (edge ignition --kind "
                      "relay --public <ip:port>)",
                      siteRelays.size(), JoinWith(siteRelays, ", "), latched));
  }

  std::set<std::string> seenSites;
  for (const auto& row : infra_.sites) {
    std::string slug = SlugifySite(row.name);
    // Recorded before the lookup, so that the pass over the org's sites knows each site of the
    // read.
    seenSites.insert(slug);
    auto it = sites.find(slug);
    if (it == sites.end()) {
      diff(
          fmt::format("site {}: missing (site add --name {} --lan_cidrs {} --nat_slice <v0's> "
                      "--lan_iface <nic>)",
                      slug, slug, JoinWith(row.lan_cidrs, ",")));
      // Without a site in the org there is nothing to compare, so its gateways and slice aren't
      // reported on top.
      continue;
    }
    const store::db::Site& s = *it->second;
    auto lans = Texts(s.lan_cidrs);
    if (!SameSet(lans, row.lan_cidrs))
      diff(fmt::format("site {}: lan_cidrs {}, v0's {}", slug, FormatList(lans),
                       FormatList(row.lan_cidrs)));
    // Both sides write "none" for no slice, so two sites without one are equal, and one without
    // differs from one with.
    std::string orgSlice = s.nat_slice ? s.nat_slice->String() : "none";
    if (v2) {
      std::string v0Slice = row.nat_slice.value_or("none");
      if (orgSlice != v0Slice)
        diff(fmt::format(
            "site {}: NAT slice {}, v0's {} (the same NAT addresses need the same slice)", slug,
            orgSlice, v0Slice));
    }
    // Only active, latched gateways of this very site count. The site id is optional and is tested
    // before it is read.
    int g = 0;
    for (const auto& d : st.edge)
      if (d.kind == DeviceKind::kGateway && d.status == DeviceStatus::kActive && d.site_id &&
          *d.site_id == s.id && Latched(d))
        ++g;
    // The number must match exactly, unlike for relays: one gateway too many is reported just as
    // one too few. A site for which the read has no gateway wants 0.
    int want = gateways.contains(slug) ? gateways[slug] : 0;
    if (g != want)
      diff(
          fmt::format("site {}: {} latched gateway(s), v0 runs {} (a pair keeps v0's failover; "
                      "another carries the site's slice too)",
                      slug, g, want));
    if (s.nat64_prefix)
      diff(
          fmt::format("site {}: NAT64 prefix {}; v0 has no NAT64", slug, s.nat64_prefix->String()));
    if (!v2)
      note(fmt::format("site {}: NAT slice {} (check it against the client sheet's v0 slice)", slug,
                       orgSlice));
  }
  // The other direction: a site that only the org has is a difference too.
  for (const auto& s : st.sites)
    if (!seenSites.contains(s.slug))
      diff(fmt::format("site {}: in the org, not in the read", s.slug));

  // Keyed by NAT address and limited to IPv4, since v0 has no other kind. The IPv6 entries are
  // reported in the last NAT loop.
  std::map<std::string, const core::NatInfo*> nat4;
  for (const auto& e : st.nat)
    if (e.family == "v4") nat4[e.nat_ip] = &e;
  std::set<std::string> seenNAT;
  for (const auto& row : infra_.nat) {
    const std::string& a = row.nat_v4;
    seenNAT.insert(a);
    // A row without a zone counts as "resource", and the zone is then mapped to the org's naming
    // before it is compared or put in the command.
    std::string zone = MapZone(row.zone.empty() ? "resource" : row.zone);
    std::string slug = SlugifySite(row.site);
    auto it = nat4.find(a);
    if (it == nat4.end()) {
      diff(
          fmt::format("nat {}: missing (nat add --site {} --ipv4 --nat_ip {} --lan_ip {} --zone {} "
                      "--profiles <v0's>)",
                      a, slug, a, row.target, zone));
      continue;
    }
    const core::NatInfo& e = *it->second;
    // Profiles are compared only when site, target and zone agree, so an address gives one message
    // at a time and a profile difference can show up after the first is resolved.
    if (e.site != slug || e.lan_ip != row.target || e.zone != zone)
      diff(fmt::format("nat {}: site {}, lan {}, zone {}; v0's site {}, lan {}, zone {}", a, e.site,
                       e.lan_ip, e.zone, slug, row.target, zone));
    else if (v2 && !SameSet(e.profiles, row.profiles.value_or(std::vector<std::string>{})))
      diff(fmt::format("nat {}: profiles {}, v0's {}", a, FormatList(e.profiles),
                       FormatList(row.profiles.value_or(std::vector<std::string>{}))));
  }
  // An IPv6 entry is a difference whatever its address; an IPv4 one only if the read didn't name
  // it.
  for (const auto& e : st.nat) {
    if (e.family != "v4")
      diff(fmt::format("nat {} ({}, site {}): an IPv6 resource; v0 has none", e.nat_ip, e.family,
                       e.site));
    else if (!seenNAT.contains(e.nat_ip))
      diff(fmt::format("nat {}: in the org, not in the read", e.nat_ip));
  }

  // Leads from an address in v0's scope to the device that now holds it. A reservation nobody has
  // claimed isn't entered, so its address finds nothing.
  std::map<std::string, std::string> claimed;  // address -> device id
  for (const auto& r : st.reservations)
    if (r.claimed_by) claimed[r.v4_addr.String()] = *r.claimed_by;
  std::map<std::string, const store::db::EgressRow*> egress;
  for (const auto& w : st.egress) egress[w.name] = &w;
  std::set<std::string> live;
  for (const auto& row : infra_.egress) {
    // The reader took only the four statuses.
    const Result<EgressStatus> status = ParseEnum<EgressStatus>(row.status);
    // An egress that carried no traffic in v0 isn't owed to the org. It isn't put in the live set
    // either, so a row of that name in the org that isn't retired is reported at the end.
    if (!status || (*status != EgressStatus::kArming && *status != EgressStatus::kActive)) {
      note(fmt::format("egress {}: {} in v0, so it routes nothing: not carried", row.name,
                       row.status));
      continue;
    }
    // Entered before the row is looked up, so the final pass won't report the same name again.
    live.insert(row.name);
    size_t n = row.device_scope.size();
    std::vector<std::string> v;
    // Collects the device ids for the scoped addresses already claimed; v.size() against n then
    // tells how far the claiming has got.
    for (const auto& a : row.device_scope)
      if (auto it = claimed.find(a); it != claimed.end()) v.push_back(it->second);
    auto it = egress.find(row.name);
    if (it == egress.end()) {
      // A missing row is a difference if v0's scope was every device or if a scoped device has
      // claimed. With two scoped addresses and neither claimed, there is no device to scope to
      // yet, so it goes to after_claim and the result can still be clean.
      if (n == 0 || !v.empty())
        diff(fmt::format(
            "egress {}: missing (egress declare --name {} --cidrs {} --anchor_sites {}, "
            "then arm and activate)",
            row.name, row.name, JoinWith(row.cidrs, ","), JoinWith(row.anchor_sites, ",")));
      else
        out.after_claim.push_back(fmt::format(
            "egress {}: scoped to {}; declare, arm and activate it once one of them has "
            "claimed",
            row.name, JoinWith(row.device_scope, ", ")));
      continue;
    }
    const store::db::EgressRow& w = *it->second;
    // A row that points to a catalog entry can't be compared with v0's ranges here, so the
    // reference itself is a difference, whatever it resolves to.
    if (w.catalog_ref) {
      diff(
          fmt::format("egress {}: names catalog entry {}; carry v0's resolved cidrs ({}) on the "
                      "row, so this gate can compare them",
                      row.name, *w.catalog_ref, JoinWith(row.cidrs, ",")));
    } else {
      auto cidrs = Texts(w.cidrs.value_or(std::vector<IPPrefix>{}));
      if (!SameSet(cidrs, row.cidrs))
        diff(fmt::format("egress {}: cidrs {}, v0's {}", row.name, FormatList(cidrs),
                         FormatList(row.cidrs)));
    }
    std::vector<std::string> wa, va;
    // An id without a site in the state becomes an empty text instead of being dropped, so it
    // still takes part in the comparison.
    for (const auto& id : w.anchor_sites) wa.push_back(siteSlug.contains(id) ? siteSlug[id] : "");
    for (const auto& s : row.anchor_sites) va.push_back(SlugifySite(s));
    if (!SameSet(wa, va))
      diff(fmt::format("egress {}: anchor sites {}, v0's {}", row.name, FormatList(wa),
                       FormatList(va)));
    // The org's row must be active even where v0's is still arming; the message prints both
    // states.
    if (w.status != EgressStatus::kActive)
      diff(fmt::format("egress {}: {}, v0's is {}: activate it (the E4 gate) before the window",
                       row.name, w.status, row.status));
    auto scope = core::ParseEgressScope(w.device_scope.text);
    if (!scope) {
      diff(fmt::format("egress {}: scope doesn't read: {}", row.name, scope.error().text()));
    } else if (n > 0 && (scope->org_wide || !scope->groups.empty())) {
      // v0 named single devices, so an org-wide or group scope would route more than before. The
      // device lists aren't compared then.
      diff(
          fmt::format("egress {}: v0's scope is {} named device(s); the row's is wider (org-wide "
                      "or by group)",
                      row.name, n));
    } else if (n > 0) {
      // The comparison ignores order; sorting keeps the list in the message the same from run to
      // run.
      std::sort(v.begin(), v.end());
      if (!SameSet(scope->devices, v))
        diff(fmt::format("egress {}: scoped to devices {}; v0's devices that have claimed are {}",
                         row.name, FormatList(scope->devices), FormatList(v)));
      // With three scoped devices of which two have claimed, a row naming exactly those two is no
      // difference, but the third is still listed as work for later.
      if (v.size() < n)
        out.after_claim.push_back(
            fmt::format("egress {}: {} of v0's {} scoped devices have claimed; add each as it "
                        "claims (egress scope set)",
                        row.name, v.size(), n));
    } else if (!scope->org_wide) {
      // Reached when v0's scope names no device, which means all of them, so only an org-wide row
      // is equal.
      diff(fmt::format("egress {}: v0's scope is every device; the row's isn't --org_wide",
                       row.name));
    }
  }
  // Retired rows are passed over. What is left must be live in v0 under the same name.
  for (const auto& w : st.egress)
    if (w.status != EgressStatus::kRetired && !live.contains(w.name))
      diff(fmt::format("egress {}: {} in the org, not live in the read", w.name, w.status));

  // Notes and after_claim entries don't count, so a clean result can still carry work for the
  // operator.
  out.clean = out.differences.empty();
  return out;
}

}  // namespace korvel::v0read
