#include "core/config/caches.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::core {
namespace {

// The home_old_clients value the request tasks share: a value read is kept
// and answered; a failed read answers the last value kept, and before any
// the safe fallback.
TEST(HomeOldClientsLast, AFailedReadAnswersTheLastValueElseTheFallback) {
  struct Step {
    const char* name;
    std::optional<std::string> read;  // none: the read failed
    std::string want;
  };
  const std::vector<Step> steps = {
      {"a failure before any read", std::nullopt, "refuse"},
      {"a value read", "allow", "allow"},
      {"a failure after it", std::nullopt, "allow"},
      {"a newer value", "refuse", "refuse"},
      {"a failure after the newer", std::nullopt, "refuse"},
      {"an empty value read is a value", "", ""},
      {"a failure after the empty value", std::nullopt, ""},
  };
  homeOldClientsLast last;
  for (const Step& s : steps) EXPECT_EQ(last.Read(s.read, "refuse"), s.want) << s.name;
}

}  // namespace
}  // namespace korvel::core
