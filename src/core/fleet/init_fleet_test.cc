#include "core/fleet/init_fleet.h"

#include <gtest/gtest.h>

#include "core/core.h"

namespace korvel::core {
namespace {

TEST(InitFleet, FillsEmptySlotsAndKeepsSetOnes) {
  Core c;
  auto own = [](const Context&, store::Tx&, std::string_view, Time) { return Status{}; };
  c.applyTechMintable = own;
  InitFleet(c);
  EXPECT_TRUE(c.checkDefaultZone);
  EXPECT_NE(c.applyTechMintable.target<decltype(own)>(), nullptr);
}

}  // namespace
}  // namespace korvel::core
