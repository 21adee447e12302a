// What signed discovery lists of the orgs: the current trust documents a
// newcomer may look for. A hidden org's document is listed only for a
// request naming its anchor key, and only while the org is neither pending,
// leaving nor deleted. The device API seals the answer. Safe from any
// thread; each org is read in its own read-only transaction.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"

namespace korvel::core {

struct Core;

// Whether the trust document envelope's anchor key, or its next anchor
// key, has the key id; false for anything that doesn't parse. The
// signature isn't checked: control stored the document.
bool DocAnchoredBy(std::span<const uint8_t> envelope, const KeyID& kid);

// The current trust documents to list, in the order of ListOrgs: an org's
// when its settings make it discoverable among the orgs there are, else
// when anchor names its anchor (DocAnchoredBy) and it is neither pending,
// leaving nor deleted; an anchor none names no org's. An org whose read
// fails is left out; none (not an empty list) when no org qualifies or the
// orgs can't be listed.
std::optional<std::vector<json::RawJson>> DiscoveryTrust(Core& c, const Context& ctx,
                                                         const std::optional<KeyID>& anchor);

}  // namespace korvel::core
