// What the watch long-poll reads of an org: where the watching machine
// stands when its watch starts (the org, its device or live tech mint, and
// the org's generation, in one org transaction) and the org's generation
// again after a wake-up. The device API holds the watches, retries these
// reads while the database is unavailable and answers. Safe from any
// thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"

namespace korvel::core {

struct Core;

// The machine a watch is started for.
struct WatchCall {
  const OrgID& org;
  const KeyID& kid;            // the key that signed the watch
  std::string_view dev;        // the device watching, unless tech_mint is given
  std::string_view tech_mint;  // the tech mint watching; empty for a device
  korvel::Clock now;           // the device API's clock, read at the mint check
};

// The first read of a watch.
struct WatchStart {
  bool org_gone = false;  // the org is pending, leaving or deleted: nothing else was read
  int64_t gen = 0;        // the org's generation
};

// In one org transaction: the org's lifecycle; for an org that is still
// there, the tech mint live for the key (LiveTechMint; a refusal of it is
// "not_found", "unknown tech mint") or the device, which must be the key's
// ("not_found", "unknown device"); then the org's generation. Other errors
// come back as they are.
Result<WatchStart> StartWatch(Core& c, const Context& ctx, const WatchCall& call);

// The org's generation, read in a read-only transaction of the org.
Result<int64_t> WatchGeneration(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
