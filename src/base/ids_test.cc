#include "base/ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel {
namespace {

// The edges of each form: its length limits, its alphabet and its prefix.
TEST(IDs, Forms) {
  const std::string k26 = "01JABCDEFGHJKMNPQRSTVWXYZ0";  // 26 upper-case base32 characters
  struct Case {
    std::string text;
    bool org, device, person, key;
  } cases[] = {
      {"org_01JABCDEFGHJKMNPQRSTVWXYZ0", true, false, false, false},
      {"org_a", true, false, false, false},
      {"org_a_b", true, false, false, false},
      {"org_" + std::string(64, 'z'), true, false, false, false},
      {"org_" + std::string(65, 'z'), false, false, false, false},
      {"org_", false, false, false, false},
      {"org_a-b", false, false, false, false},
      {"ORG_a", false, false, false, false},
      {"dev_" + k26, false, true, false, false},
      {"dev_01jabcdefghjkmnpqrstvwxyz0", false, false, false, false},  // lower case
      {"dev_" + k26.substr(1), false, false, false, false},            // 25
      {"usr_" + k26, false, false, true, false},
      {"usr_" + k26 + "A", false, false, false, false},  // 27
      {"kramqagypmjjgrs7xiqy3klfzsl", false, false, false, true},
      {"kramqagypmjjgrs7xiqy3klfzs", false, false, false, false},    // 25
      {"kramqagypmjjgrs7xiqy3klfzsla", false, false, false, false},  // 27
      {"kramqagypmjjgrs1xiqy3klfzsl", false, false, false, false},   // 1 is no base32 digit
      {"kRAMQAGYPMJJGRS7XIQY3KLFZSL", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrgID::Parse(c.text).has_value(), c.org) << c.text;
    EXPECT_EQ(DeviceID::Parse(c.text).has_value(), c.device) << c.text;
    EXPECT_EQ(PersonID::Parse(c.text).has_value(), c.person) << c.text;
    EXPECT_EQ(KeyID::Parse(c.text).has_value(), c.key) << c.text;
  }
  auto id = OrgID::Parse("org_a");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Text(), "org_a");
  EXPECT_EQ(std::string_view(*id), "org_a");
}

// A known text is the id or the fault that names it; "" is none only where
// none is allowed.
TEST(IDs, Known) {
  Result<PersonID> bad = ids::Known<PersonID>("person id", "usr_adm");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(person id "usr_adm" isn't of its form)");
  EXPECT_FALSE(ids::Known<OrgID>("home org", ""));
  Result<std::optional<OrgID>> none = ids::KnownOrNone<OrgID>("home org", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(OrEmpty(*none), "");
  Result<std::optional<OrgID>> some = ids::KnownOrNone<OrgID>("home org", "org_a");
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(OrEmpty(*some), "org_a");
  EXPECT_FALSE(ids::KnownOrNone<OrgID>("home org", "org-a"));
}

// A named org keeps the text as given, and the id only where the text is of
// the id's form; an id, or none, names itself.
TEST(IDs, Named) {
  struct Case {
    NamedOrg named;
    std::string text;
    std::optional<std::string> id;
    bool empty;
  } cases[] = {
      {NamedOrg("org_a"), "org_a", "org_a", false},
      {NamedOrg("acme"), "acme", std::nullopt, false},  // a handle
      {NamedOrg("org-a"), "org-a", std::nullopt, false},
      {NamedOrg("org_a "), "org_a ", std::nullopt, false},
      {NamedOrg(""), "", std::nullopt, true},
      {NamedOrg(), "", std::nullopt, true},
      {NamedOrg(*OrgID::Parse("org_b")), "org_b", "org_b", false},
      {NamedOrg(std::optional<OrgID>()), "", std::nullopt, true},
      {NamedOrg(OrgID::Parse("org_c")), "org_c", "org_c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.named.Text(), c.text) << c.text;
    EXPECT_EQ(c.named.ID() ? std::optional<std::string>(c.named.ID()->Text()) : std::nullopt, c.id)
        << c.text;
    EXPECT_EQ(c.named.empty(), c.empty) << c.text;
  }
  EXPECT_FALSE(ids::Named<KeyID>("k").ID());
  EXPECT_EQ(ids::Named<KeyID>("kramqagypmjjgrs7xiqy3klfzsl").ID()->Text(),
            "kramqagypmjjgrs7xiqy3klfzsl");
}

}  // namespace
}  // namespace korvel
