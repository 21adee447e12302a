// An edge host's side of the placement: the report it sends at every
// check-in, stored as its edge_hosts row, and the placement document it
// receives back. Both run inside the caller's transaction (the check-in's,
// the render's); the document reads each org's trust anchor in a short
// transaction of that org. No state: safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace korvel::store {
class Tx;
namespace db {
struct Device;
}
}  // namespace korvel::store
namespace korvel::protocol {
struct EdgeHostReport;
}

namespace korvel::core {

struct Core;

// Stores the report (null: none) of an active device in its org's
// check-in transaction. Refusals, as "policy_denied" protocol errors that
// fail the whole check-in, in order: "only an edge host reports
// edge_host", the report check's own text, "edge hosts belong to the
// instance's edge operator org". A repeat report keeps the row's org and
// key id; a report without instances stores [].
Status RecordEdgeHost(Core& c, const Context& ctx, store::Tx& tx,
                      const protocol::EdgeHostReport* report, const store::db::Device& d);

// The placement document of the edge host d (tx: its org's render
// transaction): {"host", "placements"} with the placements by id, each
// unredeemed code with its org's anchor key id, restart_seq only for a
// host that declares "edge.restart.v1". Fails with "core: placement %s:
// org anchor: %w" or "core: placement %s: org %s has no current trust doc".
Result<Bytes> renderPlacementDoc(Core& c, const Context& ctx, store::Tx& tx,
                                 const std::vector<std::string>& caps, const store::db::Device& d);

}  // namespace korvel::core
