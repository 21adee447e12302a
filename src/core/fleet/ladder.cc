#include "core/fleet/ladder.h"

#include <cstdint>

#include "base/encoding.h"
#include "base/json.h"
#include "store/conn.h"
#include "store/db/core_codes.h"
#include "store/store.h"

namespace korvel::core {
namespace ladder {

// The numeric parts of a version: runs of digits, in order ("2.0.34" ->
// 2, 0, 34); other characters only separate them.
std::vector<uint64_t> parts(std::string_view v) {
  std::vector<uint64_t> out;
  bool in = false;
  for (char ch : v) {
    if (ch >= '0' && ch <= '9') {
      if (!in) out.push_back(0);
      in = true;
      uint64_t& p = out.back();
      p = p > (UINT64_MAX - 9) / 10 ? UINT64_MAX : p * 10 + static_cast<uint64_t>(ch - '0');
    } else {
      in = false;
    }
  }
  return out;
}

}  // namespace ladder

bool VersionLess(std::string_view a, std::string_view b) {
  std::vector<uint64_t> pa = ladder::parts(a), pb = ladder::parts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::optional<LadderRelease> Reached(const Ladder& l, std::string_view component,
                                     std::string_view ring, Time t) {
  const LadderRelease* best = nullptr;
  for (const LadderRelease& r : l.releases) {
    if (r.component != component) continue;
    auto at = r.rings.find(std::string(ring));
    if (at == r.rings.end() || at->second > t) continue;
    if (best == nullptr || VersionLess(best->version, r.version)) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

Result<std::optional<Ladder>> CurrentLadder(const Context& ctx, store::Tx& tx) {
  auto row = store::db::Do(ctx, tx, store::db::GetNewestReleaseLadder);
  if (!row) {
    if (Is(row.error(), store::kErrNoRows)) return std::optional<Ladder>();
    return Fail(row.error());
  }
  Ladder l;
  if (Status st = json::Unmarshal(AsText(row->doc), &l); !st) {
    return Fail(Error::Prefix("release ladder " + std::to_string(row->version), st.error()));
  }
  return std::optional<Ladder>(std::move(l));
}

}  // namespace korvel::core
