/*
 * Turns the health reports kept with an org's devices into findings about silent lighthouses and
 * flapping tunnels. WedgeFindings loads and parses the rows in an org transaction, then hands them
 * to WedgeFindingsOf, which works from its arguments alone, the time included. There one pass
 * counts the devices that reach their lighthouses in full, and a second compares the others with
 * that count; each non-empty list of names becomes one finding.
 */
#include "core/fleet/wedge.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/core.h"
#include "core/fleet/certwatch.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace wedge {

constexpr auto kFresh = std::chrono::minutes(30);

// The age limit is inclusive: a device last seen exactly 30 minutes ago still counts, one at 31
// does not, and a time ahead of now passes too. A device never seen is left out.
bool considered(const WedgeRow& r, Time now) {
  return r.Status == DeviceStatus::kActive && r.LastSeen && now - *r.LastSeen <= kFresh &&
         PeopleKind(r.Kind) && r.Health.CheckWedge();
}

// A breaker still open: breaker_until is RFC 3339 and after now.
bool breakerOpen(const protocol::WedgeReport& w, Time now) {
  // Text that does not parse, an empty one included, counts as a closed breaker.
  auto until = ParseRFC3339(w.breaker_until);
  return until && *until > now;
}

Finding finding(std::string code, std::string_view severity, std::string_view format,
                std::vector<std::string> names, std::string next) {
  // The format is checked only at run time and has to take the count first, then the joined names.
  size_t n = names.size();
  return {.code = std::move(code),
          .severity = std::string(severity),
          .detail = fmt::format(fmt::runtime(format), n, wedgeNames(names)),
          .next = std::move(next),
          .Subject = "org"};
}

}  // namespace wedge

std::string wedgeNames(std::vector<std::string>& names) {
  std::ranges::sort(names);
  return cutList(names, ", ", " and ");
}

std::vector<Finding> WedgeFindingsOf(Time now, const std::vector<WedgeRow>& rows,
                                     int64_t flap_threshold) {
  // With a threshold of 0, even a device that reports no flaps would be listed as flapping.
  int64_t threshold = std::max<int64_t>(flap_threshold, 1);
  std::vector<const WedgeRow*> seen;
  for (const WedgeRow& r : rows)
    if (wedge::considered(r, now)) seen.push_back(&r);

  std::vector<std::string> flapping, unresolved, partial;
  std::map<int64_t, int64_t> full;  // lighthouse total -> rows reaching all of them
  for (const WedgeRow* r : seen) {
    if (r->Health.tunnel_flaps >= threshold) flapping.push_back(r->Name);
    const protocol::Health& h = r->Health;
    if (h.lighthouses_total > 0 && h.lighthouses_answering == h.lighthouses_total)
      full[h.lighthouses_total]++;
  }
  for (const WedgeRow* r : seen) {
    const protocol::Health& h = r->Health;
    if (h.lighthouses_total <= 0 || !h.wedge) continue;
    if (h.wedge->last != "no_effect" && h.wedge->last != "failed") continue;
    if (h.lighthouses_answering >= h.lighthouses_total) continue;
    if (wedge::breakerOpen(*h.wedge, now)) unresolved.push_back(r->Name);
    // Needs at least one lighthouse answering and two other devices with the same total that reach
    // all of them. With a total of 3, a device at 1 is listed once two others report 3 of 3; one
    // such device is not enough. This device is never in the count itself, having fallen short
    // above.
    if (h.lighthouses_answering > 0 && full[h.lighthouses_total] >= 2) partial.push_back(r->Name);
  }

  std::vector<Finding> out;
  if (!unresolved.empty())
    out.push_back(wedge::finding(
        "wedge_unresolved", "problem",
        "{} device(s) restarted Dadaze for a silent lighthouse and it didn't answer after: {}",
        std::move(unresolved),
        "if most of the org reports this, a lighthouse is down (korvel edge status); if one "
        "device, its network drops Dadaze's UDP replies"));
  if (!partial.empty())
    out.push_back(wedge::finding(
        "lighthouse_partial", "warning",
        "{} device(s) still miss a lighthouse that other devices reach, after their own restart: "
        "{}",
        std::move(partial),
        "the device's network (its router's NAT or firewall) is dropping replies from that "
        "lighthouse"));
  if (!flapping.empty())
    out.push_back(wedge::finding(
        "tunnel_flap", "warning",
        "{} device(s) report peer tunnels that keep dying (3+ times in 15 min): {}",
        std::move(flapping),
        "alarm only, control restarts nothing: the other end may be the broken side (a roaming "
        "or NATed peer); the device's agent log names the peer (Tunnel status ... dead)"));
  return out;
}

Result<std::vector<Finding>> WedgeFindings(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<WedgeRow> rows;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    for (db::Device& d : KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()))) {
      const std::string& text = d.health.text;
      if (text.empty() || text == "null") continue;
      protocol::Health h;
      // One unreadable report drops that device alone, not the findings of the whole org.
      if (!json::Unmarshal(text, &h)) continue;
      // The id added after the name tells apart devices that share a hostname.
      std::string name = d.hostname.empty() ? d.name : d.hostname;
      rows.push_back({.Name = name + " (" + d.id + ")",
                      .Kind = d.kind,
                      .Status = d.status,
                      .LastSeen = d.last_seen,
                      .Health = std::move(h)});
    }
    return Ok();
  }));
  return WedgeFindingsOf(Clock(c), rows, c.TunnelFlapsMin);
}

}  // namespace korvel::core
