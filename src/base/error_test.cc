/*
 * Checks that errors match by identity rather than by text, that typed payloads are found through
 * wraps, and that a Result copies, moves and hands on its error as std::expected does. Two fixed
 * errors with the same text serve as match and mismatch. Small halving functions drive KORVEL_TRY,
 * while static assertions check the copy and move traits at compile time.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/gcc_warnings.h"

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
  // The braced list copies the handles, but a copy shares its node, so identity still holds after
  // one, two and three wraps.
  for (const Error& e : {wrapped, prefixed, custom}) {
    EXPECT_TRUE(Is(e, kErrNotStrict)) << e.text();
    EXPECT_FALSE(Is(e, kErrOther)) << e.text();
  }
  // Matching runs from wrapper to cause and not back.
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
  // Puts the payload one level down and kErrNotStrict two levels down, so both lookups below have
  // to recurse.
  Error outer = Error::Prefix("core", typed);
  const testRefusal* r = As<testRefusal>(outer);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, "passkey_bad");
  EXPECT_TRUE(Is(outer, kErrNotStrict));
  EXPECT_EQ(As<testRefusal>(kErrNotStrict), nullptr);
  // any_cast needs the exact type, so a testRefusal payload does not answer for int and the search
  // ends in null.
  EXPECT_EQ(As<int>(outer), nullptr);
}

Result<int> Half(int x) {
  if (x % 2 != 0) return Fail(Error::Wrap(kErrOther, "odd"));
  return x / 2;
}

Result<int> Quarter(int x) {
  // For 6, this line yields 3 and the next Half fails on it; for an odd x the function returns
  // here and the second Half is not run.
  int h = KORVEL_TRY(Half(x));
  return KORVEL_TRY(Half(h));
}

Status CheckQuarter(int x) {
  // The int is dropped on success. On failure the error can pass from a Result<int> into a Status
  // because the macro returns a std::unexpected, which is not tied to a value type.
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

// A Result copies and moves exactly when the std::expected it wraps does, and
// moves without throwing, so containers of them move rather than copy.
template <class T>
constexpr bool kSameCopyAndMove =
    std::is_copy_constructible_v<Result<T>> ==
    std::is_copy_constructible_v<std::expected<T, Error>>&&
        std::is_move_constructible_v<Result<T>> ==
    std::is_move_constructible_v<std::expected<T, Error>>&& std::is_copy_assignable_v<Result<T>> ==
    std::is_copy_assignable_v<std::expected<T, Error>>&& std::is_move_assignable_v<Result<T>> ==
    std::is_move_assignable_v<std::expected<T, Error>>&&
        std::is_nothrow_move_constructible_v<Result<T>> ==
    std::is_nothrow_move_constructible_v<std::expected<T, Error>>;
// Neither copies nor moves: declaring the copy constructor, even as deleted, keeps the compiler
// from adding a move constructor.
struct testPinned {
  testPinned() = default;
  testPinned(const testPinned&) = delete;
  testPinned& operator=(const testPinned&) = delete;
};
// The const member rules out assignment but leaves copy and move construction, so this type tells
// the assignment conditions apart from the construction ones.
struct testNoAssign {
  const int n = 0;
};
static_assert(kSameCopyAndMove<void> && kSameCopyAndMove<int> && kSameCopyAndMove<std::string> &&
              kSameCopyAndMove<std::unique_ptr<int>> && kSameCopyAndMove<testPinned> &&
              kSameCopyAndMove<testNoAssign>);
static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>>>);
static_assert(std::is_nothrow_move_constructible_v<Result<std::string>>);

TEST(ErrorTest, ResultsCopyAndMoveTheirValueOrError) {
  // Forty characters exceed the inline buffer of the common std::string implementations, so these
  // copies and moves deal with heap storage.
  Result<std::string> value = std::string(40, 'v');
  Result<std::string> failed = Fail(Error::Wrap(kErrOther, "copied"));
  Result<std::string> copy = value;
  Result<std::string> failedCopy(failed);
  EXPECT_EQ(*copy, std::string(40, 'v'));
  EXPECT_EQ(*value, std::string(40, 'v'));
  ASSERT_FALSE(failedCopy.has_value());
  EXPECT_TRUE(Is(failedCopy.error(), kErrOther));

  copy = failed;  // value to error
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().text(), "protocol: not strict JSON: copied");
  copy = std::move(value);  // error to value
  EXPECT_EQ(*copy, std::string(40, 'v'));

  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  Result<std::unique_ptr<int>> moved = std::move(owned);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(**moved, 7);
  Result<std::unique_ptr<int>> other = Fail("none");
  // The target holds an error, so the assignment has to destroy that and construct the move-only
  // value in its place.
  other = std::move(moved);
  EXPECT_EQ(**other, 7);

  // With no reserve, the vector reallocates as it grows and has to carry over a mix of values (odd
  // i) and errors (even i).
  std::vector<Result<std::string>> many;
  for (int i = 0; i < 40; i++)
    many.push_back(i % 2 ? Result<std::string>(std::to_string(i)) : Fail("even"));
  EXPECT_EQ(*many[39], "39");
  EXPECT_EQ(many[38].error().text(), "even");

  Status ok = Ok(), bad = Fail("bad");
  KORVEL_GCC_IGNORE("-Wmaybe-uninitialized")  // g++ 12 loses which member of a Status is live
  Status st = bad;
  EXPECT_EQ(st.error().text(), "bad");
  KORVEL_GCC_IGNORE_END
  st = ok;
  EXPECT_TRUE(st.has_value());
}

}  // namespace
}  // namespace korvel
