/*
 * Copies the newest mirrored rings row, if there is one, into a plain struct inside an instance
 * read transaction.
 */
#include "core/release/rings_mirror.h"

#include <utility>

#include "store/db/release_sync.h"
#include "store/store.h"

namespace korvel::core {

Result<MirroredRingsRead> ReadRingsMirror(const Context& ctx, store::Store& st) {
  MirroredRingsRead out;
  KORVEL_TRY(st.InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
    std::vector<store::db::MirroredRings> rows =
        KORVEL_TRY(store::db::NewestMirroredRings(ctx, tx));
    // Starts from a blank answer on each run of the body, so finding no rows leaves version 0 and
    // an empty doc.
    out = {};
    if (rows.empty()) return Ok();
    store::db::MirroredRings& r = rows[0];
    out.mirror.version = r.version;
    if (r.expires_at != Time{}) out.mirror.expires_at = r.expires_at;
    // The rows are local to this body, so the lists can be moved out instead of copied.
    out.mirror.canary_orgs = std::move(r.canary_orgs);
    out.mirror.canary_kids = std::move(r.canary_kids);
    out.doc.assign(r.doc.begin(), r.doc.end());
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
