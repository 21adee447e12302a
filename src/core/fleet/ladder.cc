/*
 * Reads the newest stored release ladder in the caller's transaction and orders release versions,
 * leaving parsing and comparison to the release plane's own functions.
 */
#include "core/fleet/ladder.h"

#include "base/encoding.h"
#include "store/conn.h"
#include "store/db/install_lines.h"
#include "store/store.h"

namespace korvel::core {

bool VersionLess(std::string_view a, std::string_view b) {
  // Only one v is dropped: v1.2.0 compares as 1.2.0, but vv1.2.0 keeps its second v.
  auto bare = [](std::string_view v) { return v.starts_with("v") ? v.substr(1) : v; };
  return releasemanifest::VersionLess(bare(a), bare(b));
}

Result<std::optional<Ladder>> CurrentLadder(const Context& ctx, store::Tx& tx) {
  auto row = store::db::GetNewestReleaseLadder(ctx, tx);
  if (!row) {
    // Having no ladder stored is a valid answer, kept apart from a failed read, which is returned
    // as an error.
    if (Is(row.error(), store::kErrNoRows)) return std::optional<Ladder>();
    return Fail(row.error());
  }
  Result<Ladder> l = releasemanifest::parseLadder(AsText(row->doc));
  if (!l) return Fail(Error::Prefix("release ladder " + std::to_string(row->version), l.error()));
  return std::optional<Ladder>(std::move(*l));
}

}  // namespace korvel::core
