#include "base/error.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

const Error kErrNotStrict = NewError("protocol: not strict JSON");
const Error kErrOther = NewError("protocol: not strict JSON");  // same text, other identity

struct testRefusal {
  std::string code;
};

TEST(ErrorTest, IdentitySurvivesWrapping) {
  Error wrapped = Error::Wrap(kErrNotStrict, "missing envelope field");
  EXPECT_EQ(wrapped.text(), "protocol: not strict JSON: missing envelope field");
  Error prefixed = Error::Prefix("store: begin", wrapped);
  EXPECT_EQ(prefixed.text(), "store: begin: protocol: not strict JSON: missing envelope field");
  Error custom = Error::Wrapped("device: state: x", prefixed);
  EXPECT_EQ(custom.text(), "device: state: x");
  for (const Error& e : {wrapped, prefixed, custom}) {
    EXPECT_TRUE(Is(e, kErrNotStrict)) << e.text();
    EXPECT_FALSE(Is(e, kErrOther)) << e.text();
  }
  EXPECT_FALSE(Is(kErrNotStrict, wrapped));
  EXPECT_FALSE(Is(NewError("protocol: not strict JSON"), kErrNotStrict));
}

TEST(ErrorTest, JoinSeesEveryError) {
  Error a = NewError("a"), b = NewError("b");
  Error j = Error::Join({a, Error::Wrap(b, "detail")});
  EXPECT_EQ(j.text(), "a\nb: detail");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
}

TEST(ErrorTest, TypedPayloadsAreFoundThroughWraps) {
  Error typed =
      Error::Typed("auth refused: passkey_bad: no", testRefusal{"passkey_bad"}, {kErrNotStrict});
  Error outer = Error::Prefix("core", typed);
  const testRefusal* r = As<testRefusal>(outer);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, "passkey_bad");
  EXPECT_TRUE(Is(outer, kErrNotStrict));
  EXPECT_EQ(As<testRefusal>(kErrNotStrict), nullptr);
  EXPECT_EQ(As<int>(outer), nullptr);
}

Result<int> Half(int x) {
  if (x % 2 != 0) return Fail(Error::Wrap(kErrOther, "odd"));
  return x / 2;
}

Result<int> Quarter(int x) {
  int h = KORVEL_TRY(Half(x));
  return KORVEL_TRY(Half(h));
}

Status CheckQuarter(int x) {
  KORVEL_TRY(Quarter(x));
  return Ok();
}

TEST(ErrorTest, TryReturnsTheFirstError) {
  EXPECT_EQ(Quarter(8).value(), 2);
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_EQ(Quarter(6).error().text(), "protocol: not strict JSON: odd");
  EXPECT_TRUE(CheckQuarter(4).has_value());
  EXPECT_TRUE(Is(CheckQuarter(2).error(), kErrOther));
}

}  // namespace
}  // namespace korvel
