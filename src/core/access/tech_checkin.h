// The check-in of a tech computer under a live tech mint: the org's
// standing and the mint's in one org transaction, the person's old-client
// rule, the carried statement's approval time, then the mint's documents
// rendered and sealed. The device API verifies the frame and calls this once.
// Safe from any thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/device_state.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/service/errors.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// What one tech check-in names and holds.
struct TechCheckinReq {
  const OrgID& org;
  const KeyID& kid;          // the key that signed the request
  std::string_view mint_id;  // the tech mint the computer checks in under
  std::vector<std::string> caps;
  std::map<std::string, std::string> applied;  // document kind to the fingerprint held
  int64_t trust_epoch = 0;                     // the trust document the computer holds
  korvel::Clock now;                           // the device API's clock, read at the mint check
  // The caller's verification that must share the transaction (the frame's
  // counter check); it runs first, and its error comes back unchanged.
  std::function<Status(store::Tx&)> verify;
};

// The step a failed check-in stopped at, for the caller's mapping to the
// wire: the org transaction (verify, the org, the live mint, the trust
// epoch), the person's old-client rule, or the documents (the carried
// approval time, the rendering and the sealing).
enum class TechCheckinStep { kStanding, kOldClient, kDocuments };

struct TechCheckinAnswer {
  // Active; suspended while the org is pending or leaving; forgotten once
  // it is deleted. None when the check-in failed.
  std::optional<DeviceStatus> status;
  // The current trust envelope first when newer than the computer's, then
  // the sealed documents it doesn't hold; only when active.
  std::vector<Bytes> docs;
  TechCheckinStep failed = TechCheckinStep::kStanding;  // meaningful only with an error
};

// Runs one tech check-in: in one org transaction verify, the org's
// lifecycle and, for an org that is neither pending, leaving nor deleted,
// the live mint (LiveTechMint with the org's home checks at now) and the
// current trust epoch; then, for a live mint, the person's old-client rule
// (their home org, OldClientRefused); then raises the mint's home-approved
// time to a carried statement's, when one came; then the answer for the
// org's lifecycle, or the mint's documents (RenderTech, sealed for the
// snapshot's device by core/docs/seal.h). The first error stops it, with
// the step it came from.
Answered<TechCheckinAnswer> TechCheckin(Core& c, const Context& ctx, const TechCheckinReq& req);

}  // namespace korvel::core
