// The DNS settings of Core and the DNS publisher's operations. The control
// role builds both before start-up; they are only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel::core {

// The DNS publisher's operations (each may be empty: not offered). A record
// set names its org, zone and label inside the zone; a "set" carries the
// name's generation and whether it is gated (points at the splash); a
// challenge value carries its order's tag.
struct DNSPublisher {
  std::function<Status(const Context&, std::string_view org_id, std::string_view zone,
                       std::string_view label, std::string_view type,
                       const std::vector<std::string>& values, int64_t generation, bool gated)>
      SetRRSet;
  std::function<Status(const Context&, std::string_view org_id, std::string_view zone,
                       std::string_view label, std::string_view value, std::string_view tag)>
      TXTAdd;
  std::function<Status(const Context&, std::string_view org_id, std::string_view zone,
                       std::string_view label, std::string_view value, std::string_view tag)>
      TXTRemove;
  // The DS record texts of an org's signed zone; empty when the publisher
  // is not the system's own DNS (it then offers no DS).
  std::function<Result<std::vector<std::string>>(const Context&, std::string_view org_id,
                                                 std::string_view zone)>
      ZoneDS;
};

struct DNSConfig {
  std::string Suffix;
  std::vector<std::string> NS;
  std::vector<std::string> SplashA;
  std::vector<std::string> SplashAAAA;
  std::shared_ptr<const DNSPublisher> Publisher;  // absent: no publisher
};

}  // namespace korvel::core
