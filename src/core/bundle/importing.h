// What both org imports share: the site-node image pin of an imported
// site_node_image setting, and giving the handle back after the org's rows
// failed to go in. Keeps no state; safe from any thread.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace korvel::core {

struct Core;

// The setting value (JSON text; its string when it is a JSON string, else
// the bytes as they are) must pin the gateway image of the verified
// site-node release listing; a refusal is answered prefixed "import: ".
Status siteNodePinOnImport(Core& c, const Context& ctx, std::string_view value);

// Deletes the org's directory row after its insert failed with `failed`,
// and answers `failed`, joined with the release's own error when that
// fails too (then also logged): a directory row without its org would
// hold the handle for good and fail every later IPv4 overlap check.
// stored_id is the id text the row was written under (releaseHandleAsStored).
Error releaseAfterFailedInsert(Core& c, const Context& ctx, std::string_view stored_id,
                               std::string_view handle, const Error& failed);

}  // namespace korvel::core
