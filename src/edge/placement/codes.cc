/*
 * Gives placements fresh enrolment codes and checks hosts, placements and orgs for conditions
 * worth an alarm. A mint first revokes the old device if it is a replacement, then resets the
 * placement, stores the new code and writes the audit entries in one org transaction. The alarm
 * pass issues no codes: it reads the placements once, counts them per host, and compares them with
 * the host and org state its caller passes in. A placement it can't judge yet has its alarms held,
 * so that silence isn't taken for recovery.
 */
#include "protocol/codes.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <map>
#include <optional>

#include "base/device_state.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "base/placement_kind.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/fleet/devices.h"
#include "core/ports/edge_plane.h"
#include "core/service/audit.h"
#include "edge/placement/reconciler.h"
#include "store/db/devices.h"
#include "store/db/edge.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::edge::placement {

namespace codes {

namespace db = store::db;
using std::chrono::seconds;

// The never-live alarm's text says the code is re-minted each hour, so a change here must change
// that text too.
constexpr Duration kCodeLife = seconds(3600);
constexpr Duration kNotRunningAfter = seconds(600);
// Three code lives: a placement has outlasted several codes before it is reported.
constexpr Duration kNeverLiveAfter = seconds(10800);

struct codeDetail {
  std::string code, bound_host, expires_at;
};
BOOST_DESCRIBE_STRUCT(codeDetail, (), (code, bound_host, expires_at))
KORVEL_JSON_LOCAL(korvel::edge::placement::codes::codeDetail);
struct mintDetail {
  std::string host;
  std::optional<std::string> previous_device;
};
BOOST_DESCRIBE_STRUCT(mintDetail, (), (host, previous_device))
KORVEL_JSON_LOCAL(korvel::edge::placement::codes::mintDetail);

// The ports a placement may take in lo-hi: 443 and 4500 never.
int64_t usablePorts(int64_t lo, int64_t hi) {
  // Both ends count: 440-450 is 11 ports, less 443 leaves 10. An inverted range gives zero or
  // less, which alarms() skips.
  int64_t n = hi - lo + 1;
  for (int64_t reserved : {443, 4500})
    if (lo <= reserved && reserved <= hi) --n;
  return n;
}

}  // namespace codes

// Runs inside the caller's transaction, so a failure at any step leaves the previous code in place
// once the caller rolls back.
Status mintIn(const Context& ctx, store::Tx& tx, Time now, std::string_view host_kid,
              const row& p) {
  namespace db = store::db;
  std::string code = protocol::GenerateCode();
  Digest hash = KORVEL_TRY(protocol::HashCode(code));
  Bytes h(hash.begin(), hash.end());
  Time end = now + std::chrono::duration_cast<std::chrono::microseconds>(codes::kCodeLife);
  db::OrgAndId k{.org_id = p.org_id, .id = p.id};
  // Must come before the insert: it selects by placement alone, so afterwards it would hit the new
  // code as well.
  KORVEL_TRY(db::RevokeUnusedPlacementCodes(ctx, tx, k));
  KORVEL_TRY(db::InsertPlacementCode(ctx, tx,
                                     {.hash = h,
                                      .org_id = p.org_id,
                                      .created_by = std::string(kActor),
                                      .expires_at = end,
                                      .bound_kind = Text(p.kind),
                                      .bound_name = p.name,
                                      .bound_host = std::string(host_kid),
                                      .placement_id = p.id}));
  // The placement row is the one place that gets the code itself; the code row above and the audit
  // entry below carry its hash.
  KORVEL_TRY(db::SetPlacementCode(
      ctx, tx,
      {.org_id = p.org_id, .id = p.id, .code = code, .code_hash = h, .code_expires = end}));
  core::Audit(ctx, tx, kActor, "edge.placement.code", p.id,
              codes::codeDetail{.code = B64UrlEncode(h).substr(0, 12),
                                .bound_host = std::string(host_kid),
                                .expires_at = FormatRFC3339Nano(end)});
  return Ok();
}

// With replace, the placement's present device is retired first; without it, only the code is
// renewed.
Status Reconciler::mint(const Context& ctx, const hostState& host, bool replace, const row& p) {
  namespace db = store::db;
  if (replace && p.device_id) {
    std::optional<DeviceStatus> status;  // none: no device row
    KORVEL_TRY(Core.DB->InOrg(ctx, p.org_id, [&](store::Tx& tx) -> Status {
      Result<db::Device> d =
          db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = NamedDevice(*p.device_id)});
      // A missing row isn't a failure: status stays empty and the revocation below is skipped.
      if (!d && !Is(d.error(), store::kErrNoRows)) return Fail(d.error());
      if (d) status = d->status;
      return Ok();
    }));
    // Revocation happens outside the transaction below. If that one then fails, a retry reads the
    // device as revoked and goes straight on to the mint.
    if (status && *status != DeviceStatus::kRevoked && *status != DeviceStatus::kForgotten)
      KORVEL_TRY(core::RevokeDevice(Core, ctx, KORVEL_TRY(ids::Known<OrgID>("org id", p.org_id)),
                                    KORVEL_TRY(ids::Known<DeviceID>("device id", *p.device_id)),
                                    kActor));
  }
  return Core.DB->InOrg(ctx, p.org_id, [&](store::Tx& tx) -> Status {
    if (replace) KORVEL_TRY(db::ResetPlacementDevice(ctx, tx, {.org_id = p.org_id, .id = p.id}));
    KORVEL_TRY(mintIn(ctx, tx, Now(), host.host.Kid, p));
    KORVEL_TRY(core::Bump(ctx, tx));
    // p was read before the reset, so it still names the device being replaced.
    core::Audit(ctx, tx, kActor, replace ? "edge.placement.replace" : "edge.placement.remint", p.id,
                codes::mintDetail{.host = host.host.Device, .previous_device = p.device_id});
    return Ok();
  });
}

Status Reconciler::alarms(const Context& ctx, Report& rep, const hostIndex& hosts,
                          const std::vector<orgState>& orgs) {
  using codes::kNeverLiveAfter;
  using codes::kNotRunningAfter;
  // Failing to read the placements is the only error that ends the pass.
  Result<std::vector<row>> ps = placements(ctx);
  if (!ps) return Fail(Error::Prefix("placement: alarms", ps.error()));
  const Time t = Now();
  std::map<std::string, int64_t> count;
  for (const row& p : *ps) ++count[p.host_id];

  for (const auto& [id, h] : hosts) {
    const core::EdgeHost& e = h.host;
    if (h.status == DeviceStatus::kActive && t - e.LastReport > std::chrono::seconds(1800))
      alarm(ctx, rep, std::nullopt, "edge.host-missed-checkin", id,
            fmt::format("edge host {} last checked in {}", id, FormatRFC3339(e.LastReport)));
    if (e.MemPct >= 70)
      alarm(ctx, rep, std::nullopt, "edge.memory", id,
            fmt::format("edge host {} memory at {}%", id, e.MemPct));
    // A host without placements gets 0 here through operator[].
    int64_t n = count[id];
    if (e.Capacity > 0 && n >= e.Capacity)
      alarm(ctx, rep, std::nullopt, "edge.cap-reached", id + " cap",
            fmt::format("edge host {} holds {} placements, its cap", id, n));
    int64_t usable = codes::usablePorts(e.PortLo, e.PortHi);
    // Integer form of "at least 80%", one port per placement: with 10 usable ports, 8 placements
    // alarm (800 >= 800) and 7 don't.
    if (usable > 0 && n * 100 >= usable * 80)
      alarm(ctx, rep, std::nullopt, "edge.port-range", id,
            fmt::format("edge host {} uses {} of {} ports in {}-{}", id, n, usable, e.PortLo,
                        e.PortHi));
  }

  for (const row& p : *ps) {
    auto h = hosts.find(p.host_id);
    // Nothing reliable is known about this placement while its host is absent or unusable, so its
    // open alarms are neither raised anew nor cleared.
    if (h == hosts.end() || !h->second.usable) {
      hold(ctx, OrgID::Parse(p.org_id), p.id);
      continue;
    }
    const std::string& host = p.host_id;
    if (p.device_id) {
      if (std::string msg = restartStuck(h->second, t, p); !msg.empty())
        alarm(ctx, rep, OrgID::Parse(p.org_id), "edge.restart-stuck", p.id, msg);
      // A rollout restarts the ten minutes: created at 09:00 and rolled out at 12:00, a placement
      // is held at 12:05 and checked from 12:10.
      Time start = std::max(p.created_at, p.rollout_at.value_or(p.created_at));
      if (t - start >= kNotRunningAfter) {
        const protocol::EdgeInstanceInfo* i = h->second.host.InstanceOf(p.id);
        if (!i || i->state != "running")
          alarm(ctx, rep, OrgID::Parse(p.org_id), "edge.instance-not-running", p.id,
                fmt::format("{} {} on edge host {} isn't running ({})", p.kind, p.name, host,
                            i ? i->state : "not reported"));
      } else {
        hold(ctx, OrgID::Parse(p.org_id), p.id);
      }
    } else if (t - p.created_at > kNeverLiveAfter) {
      auto age = std::chrono::floor<std::chrono::minutes>(t - p.created_at);
      alarm(ctx, rep, OrgID::Parse(p.org_id), "edge.placement-never-live", p.id,
            fmt::format("{} {} on edge host {} has no instance after {} (its code is re-minted "
                        "each hour)",
                        p.kind, p.name, host, FormatDuration(age)));
    }
  }

  for (const orgState& o : orgs) {
    // Needs at least three seen devices. A share of 0.67 alarms; 0.796 does too, though the
    // message rounds it to 80%.
    if (o.status == OrgStatus::kActive && o.seen > 2 && o.share < 0.8)
      alarm(ctx, rep, OrgID::Parse(o.id), "edge.lighthouse-ok-drop", "org",
            fmt::format("only {:.0f}% of {} recently seen devices in {} report lighthouse_ok",
                        o.share * 100, o.seen, o.handle));
    if (o.badRelay)
      alarm(ctx, rep, OrgID::Parse(o.id), "edge.config", "org",
            fmt::format("{}'s hosted_relay setting isn't a boolean: read as off", o.handle));
  }
  return Ok();
}

}  // namespace korvel::edge::placement
