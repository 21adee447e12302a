// The DNS settings of Core and the DNS publisher's operations. The control
// role builds both before start-up; they are only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel::core {

// The DNS publisher's operations (each may be empty: not offered).
struct DNSPublisher {
  std::function<Status(const Context&, std::string_view name, std::string_view type,
                       const std::vector<std::string>& values)>
      SetRRSet;
  std::function<Status(const Context&, std::string_view name, std::string_view value)> TXTAdd;
  std::function<Status(const Context&, std::string_view name, std::string_view value)> TXTRemove;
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
