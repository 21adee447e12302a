#include "render/dadaze/public_v4.h"

#include <gtest/gtest.h>

namespace korvel::render::dadaze {
namespace {

TEST(PublicV4, BothEndsDecide) {
  struct Case {
    const char* prefix;
    bool public_;
  };
  const Case cases[] = {
      {"1.2.3.0/24", true},
      {"8.8.8.8/32", true},
      {"10.1.2.0/24", false},
      {"192.168.5.0/24", false},
      {"100.64.1.0/24", false},
      {"224.0.0.0/24", false},
      {"255.255.255.255/32", false},
      {"203.0.113.0/24", false},
      // First address in 0.0.0.0/8, last in 255.255.255.255/32: two rows.
      {"0.0.0.0/0", false},
      // The last address 11.255.255.255 lies in no reserved row.
      {"10.0.0.0/7", true},
      // Only the /29 and the /31 at .170 are listed.
      {"192.0.0.0/24", true},
      {"192.0.0.170/31", false},
      // Begins outside reserved space, ends inside it.
      {"203.0.112.0/23", true},
      // Shared space counts only when it holds both ends.
      {"100.0.0.0/9", true},
      {"100.64.0.0/10", false},
      // An unmasked address: its own host bits are filled for the last address.
      {"10.9.9.9/24", false},
  };
  for (const Case& c : cases) {
    Result<IPPrefix> p = IPPrefix::Parse(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(PublicV4(*p), c.public_) << c.prefix;
  }
}

TEST(PublicV4, NonIPv4IsNeverPublic) {
  EXPECT_FALSE(PublicV4(IPPrefix()));
  EXPECT_FALSE(PublicV4(*IPPrefix::Parse("2001:db8::/32")));
}

}  // namespace
}  // namespace korvel::render::dadaze
