// What happens to a tech mint after the signer issued it: the layout its
// tech instance reports (checked at the mint, re-checked at each rendering),
// the rendering of the instance's documents, the liveness check the device
// API runs at every tech check-in and long-poll, and the revocation of a
// tech device's live mints. Safe from any thread: the functions that take a
// transaction run in the caller's, RenderTech opens its own read-only one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/org/settings.h"
#include "core/render/snapshot.h"
#include "protocol/records.h"
#include "store/db/models_access.h"
#include "store/db/models_devices.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// Checks the layout reported with a mint request for the org and answers
// the JSON to store with the mint: none for no agent or an agent reporting
// neither pki nor tun_dev; the refusal "tech mint layout: <fault>" for a
// layout CheckTechLayout rejects under the org's handle. Reads the org in
// its own org transaction.
Result<std::optional<json::RawJson>> techLayout(Core& c, const Context& ctx, const OrgID& org,
                                                const std::optional<protocol::AgentInfo>& agent);

// Reads back a stored layout and re-checks it under the org's handle as it
// is now: an empty value or "null" gives an empty layout; "tech mint layout
// doesn't parse: <why>" or "tech mint layout: <fault>" otherwise.
Result<protocol::AgentInfo> techMintLayout(std::string_view stored, std::string_view handle);

// The render record of a tech mint: kind "endpoint", name "tech <user>",
// status "active", group and zone "tech", no profiles, agent "{}", the
// mint's addresses and the caps given.
store::db::Device techRenderDevice(const store::db::TechMint& m,
                                   const std::vector<std::string>& caps);

// Renders the tech instance's documents of the mint in one repeatable-read,
// read-only org transaction: "cert" (the issued PEM), "config" and, with the
// cap "names.v1", "names". The overlay configuration and the names come from
// renderTechConfig (core/docs/render.h); a refused build fails "core:
// render tech: ...", after the cert document and the stored layout were read
// and checked.
Result<Snapshot> RenderTech(Core& c, const Context& ctx, const OrgID& org, std::string_view mint_id,
                            const std::vector<std::string>& caps);

// Whether a home org approves the tech device for the person now.
using HomeTechCheck = std::function<bool(const OrgID& home, const PersonID& user_id)>;
// Whether the person's home org alone decides their tech devices.
using HomeOnlyCheck = std::function<bool(const PersonID& user_id)>;

// Inside the caller's org transaction: the mint row when mint_id is a live
// mint of the key kid at now, else the first refusal in this order:
// "unknown tech mint" (no such mint, or another key's), "tech mint <id> is
// <state>" (not live, or "expired" past not_after), "tech mint <id> was
// revoked" (its certificate is blocklisted), "the tech device isn't
// approved" (the key is blocked here, or neither this org's row nor an
// outside record confirmed by home stands). Either check may be empty: an
// empty home check confirms nothing; an empty home-only check says no. The
// rows' person and home ids are read as ids: a stored text not of its form
// is an error.
Result<store::db::TechMint> LiveTechMint(Core& c, const Context& ctx, store::Tx& tx,
                                         std::string_view mint_id, const KeyID& kid,
                                         const HomeTechCheck& home, const HomeOnlyCheck& home_only,
                                         Time now);

// Inside the caller's org transaction: blocklists (with reason, keeping an
// existing entry) and marks "revoked" every live mint of the key kid in
// org, of the person user or of every person when there is none, expired
// ones included; then bumps the org's generation, also for none. The
// number of mints revoked. Writes no audit line.
Result<int64_t> revokeLiveTechMints(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                    const KeyID& kid, const std::optional<PersonID>& user,
                                    std::string_view reason);

}  // namespace korvel::core
