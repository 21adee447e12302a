// Test and benchmark support: a stretch of an org's audit chain built with
// Hash, and the export file a Writer makes of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auditexport/export.h"
#include "base/encoding.h"

namespace korvel::auditexport::testing {

// Calls each with n rows of org's chain with ids first, first+1, ...,
// 250 ms apart, the first chained after prev_hex (empty: the org's first
// row).
template <class F>
void EachRow(std::string_view org, int64_t first, int64_t n, std::string prev_hex, F&& each) {
  const Time t0 = FromUnixSeconds(1'772'352'930);  // 2026-03-01T08:15:30Z
  for (int64_t i = 0; i < n; i++) {
    Row r;
    r.id = first + i;
    Time ts = t0 + std::chrono::milliseconds(250) * i;
    r.ts = FormatRFC3339Nano(ts);
    r.actor = "user:usr_" + std::to_string(i % 7);
    r.verb = "device.rename";
    r.subject = i % 5 == 0 ? "" : "dev_" + std::to_string(i);
    r.detail = R"({"name":"host-)" + std::to_string(i) + R"(","why":"a <b> & c"})";
    r.prev_hash = prev_hex;
    std::optional<Bytes> prev = HexDecode(prev_hex);
    r.hash = HexEncode(Hash(*prev, org, ts, r.actor, r.verb, r.subject, r.detail));
    prev_hex = r.hash;
    each(r);
  }
}

// The same rows as a list.
inline std::vector<Row> Chain(std::string_view org, int64_t first, int64_t n,
                              std::string prev_hex = "") {
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(n));
  EachRow(org, first, n, std::move(prev_hex), [&](Row& r) { rows.push_back(std::move(r)); });
  return rows;
}

// The export file of rows with the given checkpoints.
inline std::string FileOf(std::string_view org, const std::vector<Row>& rows,
                          std::vector<Checkpoint> checkpoints = {}, std::string since = "",
                          std::string until = "2026-03-02T00:00:00Z") {
  std::string out;
  Writer w(
      [&out](std::string_view b) -> Status {
        out += b;
        return Ok();
      },
      std::string(org), std::move(since), std::move(until));
  for (const Row& r : rows)
    if (!w.Add(r)) return "";
  w.manifest().checkpoints = std::move(checkpoints);
  if (!w.Close(FromUnixSeconds(1'772'400'000))) return "";
  return out;
}

}  // namespace korvel::auditexport::testing
