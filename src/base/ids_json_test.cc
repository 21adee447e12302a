#include "base/ids_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "base/json_impl.h"

namespace korvel {
namespace {

struct IdHolder {
  std::optional<OrgID> org;
  std::optional<KeyID> kid;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"kid"};
};
BOOST_DESCRIBE_STRUCT(IdHolder, (), (org, kid))
KORVEL_JSON_LOCAL(IdHolder);

constexpr std::string_view kKid = "kabcdefghijklmnopqrstuvwxyz";

// Written, an id is its text and none the "" a text member wrote (or
// nothing, where none is left out).
TEST(IdsJSON, WrittenAsText) {
  EXPECT_EQ(json::Marshal(IdHolder{}), R"({"org":""})");
  EXPECT_EQ(json::Marshal(IdHolder{.org = OrgID::Parse("org_a"), .kid = KeyID::Parse(kKid)}),
            std::string(R"({"org":"org_a","kid":")") + std::string(kKid) + "\"}");
}

// Read, null and "" are none, a text of the form the id, and anything else
// the form's error naming what was given; the form checked is the member's.
TEST(IdsJSON, ReadOnceAgainstTheForm) {
  struct Case {
    std::string in;
    std::optional<std::string> org;  // the org read; none: none
    const Error* is;                 // the refusal's identity; null: read
    std::string text;
  } cases[] = {
      {R"({"org":"org_a"})", "org_a", nullptr, ""},
      {R"({"org":""})", std::nullopt, nullptr, ""},
      {R"({"org":null})", std::nullopt, nullptr, ""},
      {R"({})", std::nullopt, nullptr, ""},
      {R"({"org":"org-a"})", std::nullopt, &ids::kErrOrgIDForm,
       R"(an org id isn't of its form: "org-a")"},
      {R"({"org":"org_a "})", std::nullopt, &ids::kErrOrgIDForm,
       R"(an org id isn't of its form: "org_a ")"},
      {R"({"org":7})", std::nullopt, &ids::kErrOrgIDForm,
       "an org id isn't of its form: not a JSON string"},
      {R"({"kid":"org_a"})", std::nullopt, &ids::kErrKeyIDForm,
       R"(a key id isn't of its form: "org_a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    IdHolder h;
    Status st = json::Unmarshal(c.in, &h);
    if (c.is) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), *c.is));
      EXPECT_EQ(st.error().text(), c.text);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(h.org ? std::optional<std::string>(h.org->Text()) : std::nullopt, c.org);
  }
}

}  // namespace
}  // namespace korvel
