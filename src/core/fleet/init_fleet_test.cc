#include "core/fleet/init_fleet.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/core.h"
#include "core/ports/fleet.h"

namespace korvel::core {
namespace {

TEST(InitFleet, InstallsThePortAndKeepsOneSet) {
  Core c;
  InitFleet(c);
  EXPECT_NE(c.Fleet, ports::NoFleet());
  auto own = std::make_shared<const ports::Fleet>();
  c.Fleet = own;
  InitFleet(c);
  EXPECT_EQ(c.Fleet, own);
}

}  // namespace
}  // namespace korvel::core
