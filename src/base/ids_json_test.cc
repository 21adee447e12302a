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

// The same record with its key as a caller named it, and as a text.
struct NamedHolder {
  NamedKey kid;
  std::string note;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"note"};
};
BOOST_DESCRIBE_STRUCT(NamedHolder, (), (kid, note))
KORVEL_JSON_LOCAL(NamedHolder);
struct TextHolder {
  std::string kid;
  std::string note;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"note"};
};
BOOST_DESCRIBE_STRUCT(TextHolder, (), (kid, note))
KORVEL_JSON_LOCAL(TextHolder);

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
    EXPECT_EQ(h.org ? std::optional<std::string>(*h.org) : std::nullopt, c.org);
  }
}

// A named id is the text member it replaced: the same bytes written, the
// same text read (the id beside it when of form) and the same refusal of a
// value that is no string, which the decoder goes on past.
TEST(IdsJSON, NamedIsItsText) {
  const std::string kid(kKid);
  for (const std::string& text : {kid, std::string("k-not-a-key"), std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::Marshal(NamedHolder{.kid = NamedKey(text)}),
              json::Marshal(TextHolder{.kid = text}));
  }
  for (const std::string& in :
       {R"({"kid":")" + kid + R"("})", std::string(R"({"kid":"kA"})"), std::string(R"({"kid":""})"),
        std::string(R"({"kid":null})"), std::string(R"({})"),
        std::string(R"({"kid":7,"note":"n"})"), std::string(R"({"kid":["x"]})")}) {
    SCOPED_TRACE(in);
    NamedHolder named;
    TextHolder text;
    Status got = json::Unmarshal(in, &named);
    Status want = json::Unmarshal(in, &text);
    ASSERT_EQ(bool(got), bool(want));
    if (!want) {
      std::string said = got.error().text();
      const size_t at = said.find("NamedHolder");
      ASSERT_NE(at, std::string::npos) << said;
      EXPECT_EQ(said.replace(at, 5, "Text"), want.error().text());
      continue;
    }
    EXPECT_EQ(named.kid.Text(), text.kid);
    EXPECT_EQ(named.note, text.note);
    EXPECT_EQ(named.kid.ID().has_value(), text.kid == kid);
  }
}

}  // namespace
}  // namespace korvel
