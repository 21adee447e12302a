// The zone checks every member-writing operation runs: which zone a device,
// join code, NAT resource or reservation lands in (memberZone), which zone
// a firewall rule may aim at (ruleZone), the zone name rule, and the
// validator of the default_zone and default_nat_zone settings.
//
// The zone reads take a share lock on the zone row, so a member written
// into a zone keeps it locked to commit and a concurrent removal or change
// of that zone waits. Functions keep no state; a Tx is its runner's
// thread's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// The zone a member is to sit in: the requested one, or (when empty) the
// zone named by the setting key ("default_zone", or "default_nat_zone" for
// NAT resources). The zone must exist and, when the member carries
// profiles, take them; the org's own profiles named are share-locked.
Result<std::string> memberZone(const Context& ctx, store::Tx& tx, std::string_view zone,
                               const std::vector<std::string>& profiles,
                               std::string_view setting_key);

// Accepts an empty zone (a rule aimed at none) or an existing zone.
Status ruleZone(const Context& ctx, store::Tx& tx, std::string_view zone);

// 1 to 31 of lower-case letters, digits and "-", starting with a letter;
// never "tech" or "default".
Status validZoneName(std::string_view name);

// The settings' validator: the value (JSON text) must be a JSON string
// naming an existing zone; answers it encoded again.
Result<std::string> checkDefaultZone(const Context& ctx, store::Tx& tx, std::string_view value);

// The JSON string of a setting value, or empty when it is absent, not a
// JSON string, or empty.
std::string zoneSetting(const std::string* value);

}  // namespace korvel::core
