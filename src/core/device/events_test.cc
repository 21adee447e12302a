#include "core/device/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::core {
namespace {

// Event details: at most 512 bytes, cut between characters, and always
// valid text for the database.
TEST(TLSEventDetail, Cut) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string e = "\xC3\xA9";  // two bytes
  std::string e256, e255;
  for (int i = 0; i < 256; ++i) e256 += e;
  for (int i = 0; i < 255; ++i) e255 += e;
  const std::vector<Case> cases = {
      {"short", "short"},
      {std::string(512, 'x'), std::string(512, 'x')},
      {std::string(513, 'x'), std::string(512, 'x')},
      {e256 + "tail", e256},
      {"x" + e256, "x" + e255},
      {std::string("a\0b", 3) + "\xFF",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(tlsEventDetail(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace korvel::core
