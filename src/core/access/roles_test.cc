#include "core/access/roles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/identity/test_people_fixture.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace {

class RolesTest : public testing::PeopleFixture {
 protected:
  void SetUp() override {
    PeopleFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    user = SeedUser(ParsedHome(org));
  }
  // Marks every session as having had a passkey an hour ago.
  void Stamp() { Sql("UPDATE sessions SET passkey_at = now() - interval '1 hour'"); }
  // Whether the session (by token) still carries a passkey time.
  bool Stamped(const std::string& token) {
    return Value(fmt::format("SELECT CASE WHEN passkey_at <> 'epoch' THEN 'yes' END FROM sessions "
                             "WHERE id = '{}'",
                             SessionID(token))) == "yes";
  }
  std::string Bindings(const std::string& who) {
    return BindingsOf(ParsedOrg(org), ParsedPerson(who));
  }
  std::string org, user;
};

// Refused before any session is touched.
TEST_F(RolesTest, BindRefusesOwnerAndUnknownRoles) {
  std::string s = SeedSession(ParsedPerson(user), ParsedOrg(org));
  Stamp();
  struct Case {
    std::string role, want;
  };
  std::vector<Case> cases = {
      {"owner",
       "refused by policy: an Owner is added by invite and bound by an existing Owner's passkey "
       "(korvel user invite --role owner)"},
      {"operator", "refused by policy: role must be owner, admin, tech, requester or viewer"},
      {"", "refused by policy: role must be owner, admin, tech, requester or viewer"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.role);
    Status st = BindRole(core, ctx, ParsedOrg(org), ParsedPerson(user), tc.role, "user:usr_admin");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), tc.want);
  }
  EXPECT_TRUE(Stamped(s));
  EXPECT_EQ(Bindings(user), "");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 0);
}

// A bind resets the passkey time of the person's live sessions in this org
// only; binding again is no error, one row, a second audit line.
TEST_F(RolesTest, BindResetsTheOrgsSessions) {
  OrgID other_org = SeedOrg();
  std::string other_user = SeedUser(ParsedHome(org)).Text();
  std::string here = SeedSession(ParsedPerson(user), ParsedOrg(org));
  std::string there = SeedSession(ParsedPerson(user), other_org);
  std::string theirs = SeedSession(ParsedPerson(other_user), ParsedOrg(org));
  Stamp();
  for (int i = 0; i < 2; ++i) {
    Status st = BindRole(core, ctx, ParsedOrg(org), ParsedPerson(user), "tech", "operator:local");
    ASSERT_TRUE(st) << st.error().text();
  }
  EXPECT_FALSE(Stamped(here));
  EXPECT_TRUE(Stamped(there));
  EXPECT_TRUE(Stamped(theirs));
  EXPECT_EQ(Bindings(user), "tech/direct");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 2);
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || '|' || verb || '|' || subject || '|' || detail::text"),
      "operator:local|role.bind|" + user + "|{\"role\": \"tech\"}");
}

// A removed person's sessions are reset all the same (that reset is
// committed first), but no binding is made; an unknown person is not found.
TEST_F(RolesTest, BindToARemovedOrUnknownPerson) {
  std::string s = SeedSession(ParsedPerson(user), ParsedOrg(org));
  Stamp();
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", user));
  Status st = BindRole(core, ctx, ParsedOrg(org), ParsedPerson(user), "admin", "operator:local");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: " + user + " was removed: invite them again instead");
  EXPECT_FALSE(Stamped(s));
  EXPECT_EQ(Bindings(user), "");

  const std::string nobody = "usr_" + std::string(26, 'N');
  st = BindRole(core, ctx, ParsedOrg(org), ParsedPerson(nobody), "admin", "operator:local");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not found: user " + nobody);
  EXPECT_TRUE(Is(st.error(), kErrNotFound));
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 0);
}

// Unbinding touches only the direct binding: one held through an SSO rule
// is not found and stays; "owner" names the Owner removal command.
TEST_F(RolesTest, UnbindRefusals) {
  Bind(ParsedOrg(org), ParsedPerson(user), "tech", "oidc-rule:idp_x");
  struct Case {
    std::string role, want;
  };
  std::vector<Case> cases = {
      {"owner",
       "refused by policy: an Owner is removed by another Owner's approval: korvel owner unbind "
       "--user " +
           user + " (decision 206)"},
      {"tech", "not found: no direct tech binding for " + user},
      {"operator", "not found: no direct operator binding for " + user},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.role);
    Status st =
        UnbindRole(core, ctx, ParsedOrg(org), ParsedPerson(user), tc.role, "operator:local");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), tc.want);
  }
  EXPECT_EQ(Bindings(user), "tech/oidc-rule:idp_x");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 0);
}

// Unbinding a person's admin role suspends the API key they made, which
// needed it, and audits the unbind.
TEST_F(RolesTest, UnbindSuspendsTheCreatorsKeys) {
  Bind(ParsedOrg(org), ParsedPerson(user), "admin");
  Bind(ParsedOrg(org), ParsedPerson(user), "tech");
  std::string key = SeedReadKey(ParsedOrg(org), ParsedPerson(user));
  Status st = UnbindRole(core, ctx, ParsedOrg(org), ParsedPerson(user), "admin", "user:usr_admin");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Bindings(user), "tech/direct");
  EXPECT_EQ(Value(fmt::format("SELECT state FROM api_keys WHERE id = '{}'", key)), "suspended");
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || '|' || verb || '|' || subject || '|' || detail::text"),
      "user:usr_admin|role.unbind|" + user + "|{\"role\": \"admin\"}");
}

}  // namespace
}  // namespace korvel::core
