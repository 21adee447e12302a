// The records of the release plane: a ring's offer of one release
// component, a device's offers, and the newest stored release ladder.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace korvel::core {

// What a ring of an org is offered for one release component.
struct ReleaseOffer {
  std::string component;
  std::string version;
  std::string manifest_url;
  std::string source;
  std::string withheld;  // why the version is held back; empty: offered
};

// A device's release offers by component ("agent", "dadaze") and whether it
// stands in the canary membership.
struct DeviceOffers {
  std::map<std::string, ReleaseOffer> offers;
  bool canary = false;
};

// The newest stored release ladder.
struct ReleaseLadder {
  int64_t version = 0;
  std::string expires_at;  // as the ladder document writes it
};

}  // namespace korvel::core
