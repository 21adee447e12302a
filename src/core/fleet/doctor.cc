/*
 * Turns an org's stored rows into a list of health findings. Doctor runs the relay and wedge
 * checks first, then opens one org transaction in which the remaining checks add to a shared list,
 * and joins the two lists at the end. Helpers either append to the caller's vector and return a
 * Status or return their findings; a read error travels up through KORVEL_TRY, and the findings
 * gathered so far are dropped. natFindings works in the caller's transaction, which lets both
 * Doctor and NATFindings use it. CheckInstance stands apart: it reads instance-wide state and
 * stores errors in its result.
 */
#include "core/fleet/doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/core.h"
#include "core/egress/egress_gate.h"
#include "core/fleet/certwatch.h"
#include "core/fleet/drift.h"
#include "core/fleet/wedge.h"
#include "core/netpolicy/grant_unshared.h"
#include "core/netpolicy/groups_list.h"
#include "core/org/settings.h"
#include "core/ports/edge_plane.h"
#include "core/service/errors.h"
#include "protocol/records.h"
#include "render/nft/v0ruleset.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/grants.h"
#include "store/db/jobs.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/db/schema.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace doctor {

using std::chrono::hours;

constexpr auto kTLSSoon = hours(24 * 14);
constexpr auto kWeek = hours(24 * 7);
constexpr auto kDefaultPartnerTTL = hours(24);

template <class T>
void append(std::vector<T>& out, std::vector<T> more) {
  for (T& v : more) out.push_back(std::move(v));
}

// The number of hosts of an IPv4 slice: all of a /31 or /32, all but the
// first and last of a shorter one.
int64_t sliceSize(const IPPrefix& slice) {
  // A /24 leaves 8 host bits, 256 - 2 = 254; a /30 leaves 2 bits, 4 - 2 = 2. A /31 and a /32
  // return early with 2 and 1, since subtracting two would make them 0 and -1. The shift is done
  // in 64 bits because a /0 needs 1 << 32.
  int host = 32 - slice.Bits();
  if (host <= 1) return int64_t{1} << host;
  return (int64_t{1} << host) - 2;
}

// A splash device counts as serving TLS even without the tls_serving flag. A device that isn't
// active doesn't count, so its ageing certificate raises nothing.
bool servesTLS(const db::Device& d) {
  return d.status == DeviceStatus::kActive && (d.tls_serving || d.kind == DeviceKind::kSplash);
}

Status zoneFindings(const Context& ctx, store::Tx& tx, std::vector<Finding>& out) {
  auto zone = db::GetZone(ctx, tx, tx.Org());
  if (!zone) {
    // An absent zone row is a finding, not a failure; other read errors end the check.
    if (!Is(zone.error(), store::kErrNoRows)) return Fail(zone.error());
    out.push_back({.code = "zone_missing",
                   .severity = "warning",
                   .detail = "the org has no zone yet",
                   .next = "korvel org register --org " + tx.OrgText()});
    return Ok();
  }
  if (zone->delegation_state != "registered" && zone->delegation_state != "delegated")
    out.push_back({.code = "zone_not_registered",
                   .severity = "warning",
                   .detail = "zone " + zone->zone + " is " + zone->delegation_state});
  return Ok();
}

// Adds the missing requests in device order, then the expiring certificates from latest to
// earliest expiry. An already expired certificate is caught by the same comparison, as its
// not_after lies below the limit too.
Status tlsFindings(const Context& ctx, store::Tx& tx, Time now,
                   const std::vector<db::Device>& devices, std::vector<Finding>& out) {
  std::set<std::string, std::less<>> requested;
  for (const db::TlsCsr& r : KORVEL_TRY(db::ListTLSCSRs(ctx, tx, tx.Org())))
    requested.insert(r.device_id);
  // Points into devices, so the caller's vector must stay unchanged during the call.
  std::map<std::string, const db::Device*, std::less<>> by_id;
  for (const db::Device& d : devices) {
    by_id[d.id] = &d;
    if (d.status == DeviceStatus::kActive && d.tls_serving && d.kind != DeviceKind::kSplash &&
        !requested.contains(d.id))
      out.push_back({.code = "tls_csr_missing",
                     .severity = "info",
                     .detail = "TLS-serving device " + d.id + " hasn't sent its tls_csr yet"});
  }
  auto bundles = KORVEL_TRY(db::LatestTLSBundles(ctx, tx, tx.Org()));
  std::ranges::stable_sort(bundles, std::greater<>{}, &db::TlsBundle::not_after);
  for (const db::TlsBundle& b : bundles) {
    auto d = by_id.find(b.device_id);
    // The limit is exclusive: exactly 14 days left isn't reported yet. A bundle whose device isn't
    // in the list is skipped.
    if (d == by_id.end() || !servesTLS(*d->second) || b.not_after >= now + kTLSSoon) continue;
    out.push_back(
        {.code = "tls_expiring",
         .severity = "problem",
         .detail = fmt::format("device {}'s cert for {} expires {}", b.device_id, b.zone,
                               FormatRFC3339(b.not_after)),
         .next = "korvel zone tls renew --org " + tx.OrgText() + " --device " + b.device_id});
  }
  return Ok();
}

// The partner_ttl length is checked with or without grants; the two checks after it need a live
// grant, so an org without one returns early.
Status partnerFindings(const Context& ctx, store::Tx& tx, Time now,
                       const std::vector<db::Device>& devices, std::vector<Finding>& out) {
  Duration ttl = SettingDuration(KORVEL_TRY(Settings(ctx, tx)), "partner_ttl", kDefaultPartnerTTL);
  if (ttl > kWeek)
    out.push_back(
        {.code = "partner_ttl_long",
         .severity = "warning",
         .detail = fmt::format("partner_ttl is {}: an isolated node keeps a revoked grant "
                               "that long (decision 84 default 24 h)",
                               FormatDuration(ttl))});
  auto grants = KORVEL_TRY(db::ListLiveGrants(ctx, tx, {.org_id = tx.Org(), .not_after = now}));
  if (grants.empty()) return Ok();
  int64_t lapsed = 0;
  // A device that has never checked in has no last_seen and isn't counted. With a ttl of 1 h, one
  // seen 90 minutes ago is.
  for (const db::Device& d : devices)
    if (d.status == DeviceStatus::kActive && d.last_seen && now - *d.last_seen > ttl) lapsed++;
  if (lapsed > 0)
    out.push_back({.code = "partner_ttl_lapsed",
                   .severity = "warning",
                   .detail = fmt::format("{} devices haven't checked in for longer than "
                                         "partner_ttl ({}): they have dropped partner trust",
                                         lapsed, FormatDuration(ttl)),
                   .Subject = "org"});
  // Grants the org received are passed over. Of those it gave, one with 6 days left is reported
  // and one with 8 isn't.
  for (const db::Grant& g : grants)
    if (g.my_role == GrantSide::kGrantor && g.not_after < now + kWeek)
      out.push_back({.code = "grant_not_refreshed",
                     .severity = "problem",
                     .detail = "grant " + g.id + " expires " + FormatRFC3339(g.not_after) +
                               " (it's re-signed daily: is grant-refresh running?)"});
  return Ok();
}

}  // namespace doctor

// Makes three passes over rows read up front: the mappings, which also fill in_use, then the
// gateway sites, then the slices, which read in_use. The mapping pass therefore has to come before
// the slice pass.
Result<std::vector<Finding>> natFindings(const Context& ctx, store::Tx& tx) {
  const std::string& org = tx.OrgText();
  auto sites = KORVEL_TRY(db::ListSites(ctx, tx, org));
  auto prefixes = KORVEL_TRY(db::ListPrefixes(ctx, tx, org));
  auto nats = KORVEL_TRY(db::ListNatMappings(ctx, tx, org));
  std::map<std::string, IPPrefix, std::less<>> by_purpose;
  // emplace keeps the first prefix when a purpose occurs twice.
  for (const db::ListPrefixesRow& p : prefixes) by_purpose.emplace(p.purpose, p.prefix);
  std::map<std::string, const db::Site*, std::less<>> by_id;
  for (const db::Site& s : sites) by_id[s.id] = &s;

  std::vector<Finding> out;
  std::map<std::string, int64_t, std::less<>> in_use;
  for (const db::NatMapping& m : nats) {
    if (m.family != "v4") continue;
    std::optional<IPPrefix> slice;  // none when the site or its slice is missing
    if (auto s = by_id.find(m.site_id); s != by_id.end()) slice = s->second->nat_slice;
    if (slice && render::nft::SliceHost(*slice, m.nat_ip)) {
      // Counts only hosts of the slice, so a stray mapping doesn't make the slice look fuller than
      // it is.
      in_use[m.site_id]++;
      continue;
    }
    out.push_back({.code = "nat_ip_outside_slice",
                   .severity = "problem",
                   .detail = fmt::format(
                       "NAT mapping {}'s address {} isn't a host in its site's NAT slice ({})",
                       m.id, m.nat_ip.String(), slice ? slice->String() : "none"),
                   .next = "remove it and re-add it without --nat_ip"});
  }

  // The org row read failing only skips this check.
  auto row = db::GetOrg(ctx, tx, NamedOrg(org));
  if (row && row->render_profile != "v0compat") {
    std::set<std::string, std::less<>> gateway_sites;
    // Unlike the org row, a failed device read ends natFindings with its error.
    for (const db::Device& d : KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org())))
      if (d.kind == DeviceKind::kGateway && d.status == DeviceStatus::kActive && d.site_id)
        gateway_sites.insert(*d.site_id);
    for (const db::Site& s : sites)
      if (gateway_sites.contains(s.id) && (!s.lan_iface || s.lan_iface->empty()))
        out.push_back({.code = "site_lan_iface_missing",
                       .severity = "problem",
                       .detail = fmt::format("site {} has gateways but no LAN NIC, so they get no "
                                             "nft doc and don't forward",
                                             s.slug),
                       .next = "korvel site set --site " + s.slug + " --lan_iface <nic>"});
  }

  for (const db::Site& s : sites) {
    if (!s.nat_slice) continue;
    const IPPrefix& slice = *s.nat_slice;
    // The guarding prefix must equal the slice: a row with the site's purpose but another range
    // still leaves the slice unguarded.
    auto guard = by_purpose.find("site:" + s.id);
    if (guard == by_purpose.end() || guard->second != slice)
      out.push_back({.code = "nat_slice_unguarded",
                     .severity = "problem",
                     .detail = fmt::format("site {}'s NAT slice {} isn't in prefixes, so nothing "
                                           "stops an overlap (it may already overlap one)",
                                           s.slug, slice.String()),
                     .next = "find the overlap (korvel site list, prefixes) and move the site to a "
                             "free slice"});
    int64_t size = doctor::sliceSize(slice);
    auto used_it = in_use.find(s.id);
    int64_t used = used_it == in_use.end() ? 0 : used_it->second;
    // Quiet while under 80 % is used and at least two addresses are free; multiplying instead of
    // dividing keeps the limit exact. For a /24, 203 * 5 = 1015 is below 254 * 4 = 1016 and
    // passes, while 204 gives 1020 and warns. For a /30 with one address used, 5 < 8 holds, but a
    // single free address still warns.
    if (size <= 0 || (used * 5 < size * 4 && size - used >= 2)) continue;
    out.push_back({.code = "nat_slice_filling",
                   .severity = used < size ? "warning" : "problem",
                   .detail = fmt::format("site {}'s NAT slice {} has {} of {} addresses in use",
                                         s.slug, slice.String(), used, size),
                   .next = "plan a larger slice for the site before nat add is refused",
                   .Subject = "site " + s.id});
  }
  return out;
}

Result<std::vector<Finding>> NATFindings(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<Finding> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out = KORVEL_TRY(natFindings(ctx, tx));
    return Ok();
  }));
  return out;
}

Result<std::optional<Finding>> RelayNeed(Core& c, const Context& ctx, const OrgID& org) {
  int64_t relays = 0, failing = 0;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    for (const db::Device& d : KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()))) {
      if (d.status != DeviceStatus::kActive) continue;
      if (d.kind == DeviceKind::kRelay) relays++;
      // Declared inside the loop so that one device's values can't carry over to the next. Health
      // text that is empty or doesn't parse counts as no failures instead of ending the check.
      protocol::Health h;
      if (!d.health.text.empty() && json::Unmarshal(d.health.text, &h) && h.direct_failures > 0)
        failing++;
    }
    return Ok();
  }));
  // Counts devices, not failures: one device with many failures stays below the limit of two.
  if (failing < 2 || relays > 0) return std::optional<Finding>();
  return std::optional<Finding>(Finding{
      .code = "relay_needed",
      .severity = "problem",
      .detail =
          fmt::format("{} devices report direct-path failures and the org has no relay", failing),
      .next = fmt::format(
          "run both kinds of relay: the hosted relay pair for uptime (a paid option the hosting "
          "operator turns on on request) and a site relay at the site for the fastest path "
          "(free: korvel edge ignition --kind relay --public <ip:port>) (korvel edge plan --org "
          "{})",
          org),
      .Subject = "org"});
}

InstanceChecks CheckInstance(Core& c, const Context& ctx) {
  InstanceChecks out;
  int64_t version = 0;
  // The Status is kept instead of being passed up with KORVEL_TRY, so an error here still lets the
  // job runs be read.
  Status schema = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    version = KORVEL_TRY(db::SchemaVersion(ctx, tx));
    return Ok();
  });
  if (schema)
    out.schema_version = version;
  else
    out.schema_version = Fail(schema.error());
  std::vector<db::JobRun> jobs;
  Status read = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    jobs = KORVEL_TRY(db::ListJobRuns(ctx, tx));
    return Ok();
  });
  if (read)
    out.jobs = std::move(jobs);
  else
    out.jobs = Fail(read.error());
  return out;
}

Result<std::vector<Finding>> Doctor(Core& c, const Context& ctx, const OrgID& org) {
  using namespace doctor;
  const ports::RelayChecks* relays = c.Edge->Relays();
  if (!relays) return Fail(NotBuilt("relayFindings"));
  std::vector<Finding> out;
  // This call and the next open transactions of their own, so they stay outside the one below.
  if (auto relay = KORVEL_TRY(RelayNeed(c, ctx, org))) out.push_back(std::move(*relay));
  append(out, KORVEL_TRY(WedgeFindings(c, ctx, org)));

  // Read once, so that the checks below judge expiries and check-in ages against the same moment.
  const Time now = Clock(c);
  std::vector<Finding> rest;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // One report feeds two findings; the straggler goes first, and an empty summary adds nothing.
    Convergence conv = KORVEL_TRY(driftReport(ctx, tx, now, false));
    if (auto f = StragglerFinding(conv)) rest.push_back(std::move(*f));
    if (std::string summary = Summary(conv); !summary.empty())
      rest.push_back({.code = "convergence",
                      .severity = "info",
                      .detail = std::move(summary),
                      .Subject = "org"});
    // The order of these calls is the order of the findings, which the test FindingsInTheirOrder
    // pins down, so moving a call changes the result.
    append(rest, KORVEL_TRY(natFindings(ctx, tx)));
    append(rest, KORVEL_TRY(egressFindings(ctx, tx)));
    append(rest, KORVEL_TRY(certFindings(ctx, tx, now)));
    append(rest, KORVEL_TRY(groupFindings(ctx, tx, tx.Org(), now)));
    append(rest, KORVEL_TRY(unsharedFindings(ctx, tx, tx.Org(), now)));
    KORVEL_TRY(zoneFindings(ctx, tx, rest));
    // Listed once for the relay, TLS and partner checks, which thus see the same devices;
    // natFindings makes its own listing when it needs one.
    auto devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
    append(rest, KORVEL_TRY(relays->RelayFindings(ctx, tx, devices)));
    KORVEL_TRY(tlsFindings(ctx, tx, now, devices, rest));
    KORVEL_TRY(partnerFindings(ctx, tx, now, devices, rest));
    return Ok();
  }));
  append(out, std::move(rest));
  return out;
}

}  // namespace korvel::core
