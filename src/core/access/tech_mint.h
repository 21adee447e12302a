// The tech certificate mint: a tech device asks for a short-lived overlay
// certificate for the person's tech instance. Three org transactions around
// the signer's IssueTechCert: the first checks the request, supersedes the
// person's live mints and leases the addresses, and commits before the
// signer is asked (the signer refuses while a live tech certificate isn't
// blocklisted); the second records the mint; a third, best effort, stamps
// the device in the person's home org. Past the self-serve limits the mint
// waits for an Admin's over-limit approval. Safe from any thread: no lock is
// held across the steps; the signer serialises issues per org and person.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "core/access/tech_standing.h"
#include "core/org/settings.h"
#include "core/service/errors.h"

namespace korvel::protocol {
struct Verified;
struct TechMintReq;
}  // namespace korvel::protocol

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The longest any tech certificate lives, whatever the settings say.
inline constexpr Duration kTechLifetimeCeiling = std::chrono::hours(10);
// Mints a person may make in an org in 24 h without approval, by default.
inline constexpr int64_t kTechMintsPer24hDefault = 30;

inline const Error kErrNoFreeTechAddress = NewError("core: no free tech address");

// The org's tech limits: Max is tech_lifetime_max capped at 10 h, SelfServe
// the smaller of tech_selfserve_lifetime and Max (both 10 h when absent),
// Per24h from techMintsPer24h.
struct TechPolicy {
  Duration SelfServe{0};
  Duration Max{0};
  int64_t Per24h = 0;
};
TechPolicy techPolicy(const SettingsMap& settings);

// tech_mints_per_24h as stored: a JSON integer (0: every mint waits); 30
// when absent; a value that isn't an integer reads 0, the strict side.
int64_t techMintsPer24h(const SettingsMap& settings);

// Inside the mint's org transaction: leases a random address of the org's
// tech subnet (subnet 2 of org48) to the mint, held until held_until. Up to
// 16 draws of an 8-byte interface id; an id below 256 is skipped and
// counts. Each insert runs under the savepoint "lease": an address already
// leased rolls back to it and draws again; any other failure ends with its
// own error. kErrNoFreeTechAddress after 16 draws.
Result<IPAddr> allocTech(const Context& ctx, store::Tx& tx, IPPrefix org48,
                         std::string_view mint_id, Time held_until);

// Inside the second mint transaction, under the org's audit lock: writes
// the "tech.device.outside.first-issued" line (subject kid, actor
// "user:<user>", detail {home_org}) unless the org's audit holds one
// already; true when it wrote it.
Result<bool> noteFirstOutsideMint(const Context& ctx, store::Tx& tx, const OrgID& org,
                                  const KeyID& kid, const PersonID& user_id, const OrgID& home);

// The tech-mint operation of the device API, for the verified request v and
// its decoded body. Three outcomes:
//   active:  answer Status "active", MintID, NotAfter, Docs; no error;
//   pending: answer Status "pending_approval" and Approval, with the error
//            "tech: pending approval: <approval id>" (kErrTechPending);
//   refused or failed: an empty answer and the error.
// A failure after the mint was recorded (rendering, sealing) answers what
// was recorded (Status "active", MintID, NotAfter, no Docs) beside its
// error: the mint is live, the device gets no bundle.
Answered<TechResult> TechMint(Core& c, const Context& ctx, const protocol::Verified& v,
                              const protocol::TechMintReq& req);

}  // namespace korvel::core
