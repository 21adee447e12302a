/*
 * Opens, replaces or closes the time-limited diag window of one hosted edge instance. An org's
 * windows share one org setting, a JSON object from device to expiry, which SetEdgeDiag reads,
 * prunes and writes back in one org transaction along with the audit line. EdgeDiagNotPlaced
 * builds the matching refusal for a typed name without opening a transaction.
 */
#include "core/edge/diag.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <chrono>

#include "base/json.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/docs/diag_window.h"
#include "core/edge/placement.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace diag {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

inline constexpr std::string_view kCap = "edge.diag.v1";

// The detail of the audit line: "until" only when opening.
struct Detail {
  std::string device;
  int64_t minutes = 0;
  std::optional<std::string> until;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"until"};
};
BOOST_DESCRIBE_STRUCT(Detail, (), (device, minutes, until))

Status minutesInRange(int64_t minutes) {
  if (minutes < 0 || minutes > kEdgeDiagMaxMinutes)
    return Fail(Refusef("minutes is 0 (close) to {}", kEdgeDiagMaxMinutes));
  return Ok();
}

Error notPlaced(std::string_view device, const OrgID& org) {
  return Refusef(
      "{} isn't one of this org's hosted edge instances (korvel edge placements --org {})", device,
      org);
}

}  // namespace diag

// Checks the range first, as SetEdgeDiag does, so bad minutes give the same refusal whether or not
// the device is placed.
Error EdgeDiagNotPlaced(const OrgID& org_id, std::string_view device_as_typed, int64_t minutes) {
  if (Status st = diag::minutesInRange(minutes); !st) return st.error();
  return diag::notPlaced(device_as_typed, org_id);
}

Result<Time> SetEdgeDiag(Core& c, const Context& ctx, const OrgID& org_id, const DeviceID& device,
                         int64_t minutes, std::string_view actor) {
  KORVEL_TRY(diag::minutesInRange(minutes));
  const Time now = std::chrono::floor<std::chrono::seconds>(Clock(c));
  const std::string dev(device);
  // Stays the zero time when minutes is 0, and that is what a close returns.
  Time until{};
  Status st = c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    auto placed = KORVEL_TRY(placedInstances(ctx, tx, org_id));
    if (!placed.contains(dev)) return Fail(diag::notPlaced(dev, org_id));
    db::Device d = KORVEL_TRY(db::GetDevice(ctx, tx, {.org_id = org_id, .id = device}));
    // Closing skips this check, so a window can be closed on an instance that doesn't report the
    // capability.
    if (minutes > 0 && std::find(d.caps.begin(), d.caps.end(), diag::kCap) == d.caps.end())
      return Fail(Refusef(
          "{} runs an edge image without the diag window (no {}): roll the edge image out first",
          dev, diag::kCap));
    std::map<std::string, std::string> open;
    for (const db::ListOrgSettingsRow& row : KORVEL_TRY(db::ListOrgSettings(ctx, tx, tx.OrgText())))
      if (row.key == kEdgeDiagSetting) open = EdgeDiagWindows(row.value.text);
    // Drops expired and unreadable entries and the device's own. Opening therefore replaces the
    // old expiry and doesn't add to it: with 50 minutes left, a new window of 10 ends in 10.
    std::erase_if(open, [&](const auto& e) {
      Result<Time> t = ParseRFC3339(e.second);
      return !t || *t <= now || e.first == dev;
    });
    diag::Detail detail{.device = dev, .minutes = minutes};
    if (minutes > 0) {
      until = now + std::chrono::minutes(minutes);
      open[dev] = FormatRFC3339(until);
      detail.until = open[dev];
    }
    boost::json::object obj;
    for (const auto& [k, v] : open) obj[k] = v;
    // Written even when no window is left, as an empty object, so closing the last one clears its
    // entry.
    KORVEL_TRY(db::SetOrgSetting(ctx, tx,
                                 {.org_id = org_id,
                                  .key = std::string(kEdgeDiagSetting),
                                  .value = {.text = boost::json::serialize(obj)}}));
    Audit(ctx, tx, actor, "edge.diag", dev, detail);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return until;
}

}  // namespace korvel::core
