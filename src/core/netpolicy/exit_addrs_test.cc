// The exit address reader, leniently over whatever the column holds.
#include "core/netpolicy/exit_addrs.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::core {
namespace {

TEST(EgressGateParse, ExitAddrs) {
  struct Case {
    std::string text;
    ExitAddrs want;
  } cases[] = {
      {R"({"site_a":"198.51.100.7","site_b":"203.0.113.1"})",
       {{"site_a", "198.51.100.7"}, {"site_b", "203.0.113.1"}}},
      {"{}", {}},
      {"null", {}},
      {R"({"site_a":"198.51.100.7","site_b":1})", {}},
      {R"(["198.51.100.7"])", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseExitAddrs(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace korvel::core
