#include "base/join_code_kind.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace korvel {
namespace {

struct CodeHolder {
  JoinCodeKind kind{};
};
BOOST_DESCRIBE_STRUCT(CodeHolder, (), (kind))

// Every stored text reads to its value and writes back byte for byte; JSON
// and fmt carry the same text.
TEST(JoinCodeKind, TextsRoundTrip) {
  for (std::string_view k : {"device", "fleet", "infra", "placement"}) {
    Result<JoinCodeKind> v = ParseJoinCodeKind(k);
    ASSERT_TRUE(v) << k;
    EXPECT_EQ(Text(*v), k);
    EXPECT_EQ(fmt::format("a {} code", *v), fmt::format("a {} code", k));
  }
  CodeHolder h{.kind = JoinCodeKind::kPlacement};
  const std::string text = json::Marshal(h);
  EXPECT_EQ(text, R"({"kind":"placement"})");
  CodeHolder back;
  ASSERT_TRUE(json::Unmarshal(text, &back));
  EXPECT_EQ(back.kind, h.kind);
}

// Any other text, a case change included, is an error naming the text.
TEST(JoinCodeKind, UnknownTextsAreErrors) {
  for (std::string text : {"", "Device", "fleets", "infra ", "edge"}) {
    Result<JoinCodeKind> k = ParseJoinCodeKind(text);
    ASSERT_FALSE(k) << text;
    EXPECT_TRUE(Is(k.error(), kErrUnknownJoinCodeKind));
    EXPECT_EQ(k.error().text(), "unknown join code kind: \"" + text + "\"");
  }
  CodeHolder h;
  EXPECT_FALSE(json::Unmarshal(R"({"kind":"edge"})", &h));
  EXPECT_FALSE(json::Unmarshal(R"({"kind":2})", &h));
}

}  // namespace
}  // namespace korvel
