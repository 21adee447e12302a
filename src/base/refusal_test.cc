#include "base/refusal.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct Extra {
  int hwm = 0;
};

TEST(Refuse, FamilyTextAndFields) {
  const Error family = NewError("x: refused");
  const Error other = NewError("y: refused");
  Error err = Refuse(family, "x refused: late: too late", {"late", "too late"},
                     {Error::Typed("x refused: late: too late", Extra{7})});
  EXPECT_EQ(err.text(), "x refused: late: too late");

  // Seen through a caller's prefix, as a service gets it.
  Error seen = Error::Prefix("IssueCert", err);
  EXPECT_TRUE(Is(seen, family));
  EXPECT_FALSE(Is(seen, other));
  const Refusal* r = AsRefusal(seen);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(*r, (Refusal{"late", "too late"}));
  const Extra* extra = As<Extra>(seen);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->hwm, 7);

  EXPECT_EQ(AsRefusal(Error::Wrap(family, "no refusal")), nullptr);
}

}  // namespace
}  // namespace korvel
