/*
 * Runs the tag verbs against a freshly seeded org per test and compares the whole error text, the
 * stored rows, the audit lines and the tech_mintable setting. The refusal tests also count rows
 * and audit lines, since a refused verb must leave neither behind. Techs reads the switches from
 * the rows and Setting reads the older list, and TechsGuard checks both because a verb has to keep
 * them in step. The expected strings are complete sentences, so rewording a refusal means changing
 * it here too.
 */
#include "core/netpolicy/groups_verbs.h"

#include <gtest/gtest.h>

#include "base/grant_state.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/netpolicy/test_groups_fixture.h"
#include "core/org/settings.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace groups_verbs_test {

using testing::Err;

// Reads the groups table by SQL instead of through the verbs, so a verb's own answer can't hide a
// wrong row.
class GroupVerbsTest : public testing::GroupsFixture {
 protected:
  int64_t Rows(std::string_view org) {
    return Count(fmt::format("FROM groups WHERE org_id = '{}'", org));
  }
  // string_agg over no rows is NULL, which coalesce turns into the empty string; the order by name
  // keeps the result comparable.
  std::string Techs(std::string_view org) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(name, ',' ORDER BY name), '') FROM groups WHERE org_id = '{}' "
        "AND techs_may_apply",
        org));
  }
};

// Web_Servers breaks the naming rule, so only seeding can list it here. It stands for a tag that
// reads the same as a valid new name; confirm is true in that case to show that confirm lifts only
// the one-letter check.
TEST_F(GroupVerbsTest, CreateRefusals) {
  OrgID org = SeedOrg();
  SeedGroup(org, "Web_Servers", false, true);
  SeedGroup(org, "db-servers");
  struct Case {
    std::string name;
    std::string description;
    bool confirm;
    std::string want;
  } cases[] = {
      {"Bad Name", "", false,
       "refused by policy: a tag name is lowercase letters, digits and dashes, starting with a "
       "letter, 1-32 characters: \"Bad Name\" isn't"},
      {"tech", "", false,
       "refused by policy: tech is a built-in tag: every org has it, and it is never created by "
       "hand"},
      {"techs", "", false,
       "refused by policy: techs is one letter from the listed tag tech: give confirm to add it "
       "anyway"},
      {"web-servers", "", true,
       "refused by policy: web-servers reads the same as the listed tag Web_Servers: use "
       "Web_Servers"},
      // Already listed is a conflict, found before the similar-name check
      // (db-servers is at distance 0 from itself).
      {"db-servers", "", false, "conflict: the tag db-servers is already on the list"},
      {"printers", std::string(201, 'x'), false,
       "refused by policy: a description is at most 200 characters"},
      {"printers",
       [] {
         // é is two bytes in UTF-8, so this is 150 characters but 300 bytes: the limit of 200 is
         // counted in bytes.
         std::string s;
         for (int i = 0; i < 150; ++i) s += "é";
         return s;
       }(),
       false, "refused by policy: a description is at most 200 characters"},
  };
  // techs stays false throughout, so the guard on grants and egress scopes plays no part in these
  // refusals.
  for (const Case& c : cases) {
    Result<GroupWrite> w =
        CreateGroup(core, ctx, org, c.name, c.description, false, c.confirm, "user:u1");
    EXPECT_EQ(Err(w), c.want) << c.name;
  }
  // Just the two seeded rows are left, and no refused create wrote an audit line.
  EXPECT_EQ(Rows(org), 2);
  EXPECT_EQ(AuditLines(org), 0);
  Result<GroupWrite> conflict =
      CreateGroup(core, ctx, org, "db-servers", "", false, false, "user:u1");
  ASSERT_FALSE(conflict);
  // The conflict must also match kErrConflict, so that a caller can tell it by kind and need not
  // compare text.
  EXPECT_TRUE(Is(conflict.error(), kErrConflict));
}

TEST_F(GroupVerbsTest, CreateListsTheTag) {
  OrgID org = SeedOrg();
  // Taken before the first create, to be compared with the value after it.
  int64_t gen = Gen(org);
  // One letter from the built-in tech passes with confirm; a description of
  // exactly 200 bytes fits.
  Result<GroupWrite> w =
      CreateGroup(core, ctx, org, "techs", std::string(200, 'd'), false, true, "user:u1");
  ASSERT_TRUE(w) << Err(w);
  EXPECT_EQ(w->group.name, "techs");
  EXPECT_EQ(w->group.description, std::string(200, 'd'));
  EXPECT_EQ(w->group.created_by, "user:u1");
  EXPECT_FALSE(w->group.legacy);
  EXPECT_TRUE(w->warnings.empty());
  // The detail is read back as jsonb text, which puts shorter keys first: confirm, description,
  // techs_may_apply. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || detail::text"),
            fmt::format(R"(group.create techs {{"confirm": true, "description": "{}", )"
                        R"("techs_may_apply": false}})",
                        std::string(200, 'd')));
  EXPECT_EQ(Gen(org), gen);  // a tag row reaches no machine

  // Techs on syncs the setting.
  ASSERT_TRUE(CreateGroup(core, ctx, org, "printers", "", true, false, "user:u1"));
  // The create alone has to bring the older setting in line; no SetGroupTechs call comes before
  // this.
  EXPECT_EQ(Setting(org, "tech_mintable"), R"(["printers"])");

  // The external path warning, whatever techs is.
  Result<GroupWrite> ext = CreateGroup(core, ctx, org, "external", "", false, false, "user:u1");
  ASSERT_TRUE(ext) << Err(ext);
  EXPECT_EQ(ext->warnings, std::vector<std::string>{std::string(kExternalTagWarning)});
  // warnings is the last described field, so the JSON must end with it; the row before it holds
  // values that vary by run.
  EXPECT_TRUE(json::Marshal(*ext).ends_with(
      R"("warnings":["a join code carrying the tag external enrols on the external path, with )"
      R"(a cert of up to a year"]})"));
  // An empty warnings list is left out of the JSON altogether through kJsonOmitEmpty, rather than
  // written as [].
  EXPECT_FALSE(json::Marshal(*w).contains("warnings"));
}

// With 500 rows listed the org is at the cap, not over it, so the 501st is the first one refused
// and the count stays at 500.
TEST_F(GroupVerbsTest, CreateAtTheCapIsRefused) {
  OrgID org = SeedOrg();
  SeedGroups(org, "t", 500);
  EXPECT_EQ(Err(CreateGroup(core, ctx, org, "zebra", "", false, false, "user:u1")),
            "refused by policy: the org lists 500 tags, the most it may (500)");
  EXPECT_EQ(Rows(org), 500);
}

// A tag that a live grant or an egress scope uses is the Admin's: Techs may
// not apply it until the use ends; switching Techs off is never refused.
TEST_F(GroupVerbsTest, TechsGuard) {
  // Each tag has one role: srv is served by a grant given, picked is used by a grant received, egr
  // is named by an active egress scope, and free only by a retired one. The grant ids are kept
  // because the refusals quote them.
  OrgID org = SeedOrg();
  SeedGroup(org, "srv");
  SeedGroup(org, "picked");
  SeedGroup(org, "egr", true);
  SeedGroup(org, "free");
  std::string grant = SeedGrant(org, "grantor", GrantState::kActive, R"({"groups":["srv"]})", {});
  std::string recv =
      SeedGrant(org, "grantee", GrantState::kAccepted, "{}", {"korvel:partner-picks"}, {"picked"});
  SeedEgress(org, "exit", "active", R"({"ips":[],"groups":["egr"]})");
  SeedEgress(org, "old", "retired", R"({"ips":[],"groups":["free"]})");

  // The cases run in order on one org, and the checks after the loop depend on their sum. egr
  // starts with its switch on although a scope uses it, to show that switching off passes. fre is
  // one letter from free, hence the hint in its refusal.
  struct Case {
    std::string name;
    bool techs;
    std::string want;
  } cases[] = {
      {"srv", true,
       fmt::format("refused by policy: the grant {} serves the tag srv, so it is the Admin's: "
                   "Techs may not apply it (decision 444)",
                   grant)},
      {"picked", true,
       fmt::format("refused by policy: the received grant {} uses the tag picked, so it is the "
                   "Admin's: Techs may not apply it (decision 444)",
                   recv)},
      {"egr", true,
       "refused by policy: the egress scope of exit names the tag egr, so it is the Admin's: "
       "Techs may not apply it (decision 444)"},
      {"egr", false, "ok"},
      {"free", true, "ok"},  // only a retired row names it
      {"gateway", true, "refused by policy: gateway is a built-in tag: it is never set by hand"},
      {"fre", true, "not found: the tag fre isn't on the org's list (did you mean free?)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Err(SetGroupTechs(core, ctx, org, c.name, c.techs, "user:u1")), c.want) << c.name;
  // srv and picked were refused, egr went off and free went on, which leaves free alone.
  EXPECT_EQ(Techs(org), "free");
  EXPECT_EQ(Setting(org, "tech_mintable"), R"(["free"])");

  // Creating with techs meets the same guard, and nothing of it stays.
  SeedGrant(org, "grantor", GrantState::kOffered, R"({"groups":["newtag"]})", {});
  // Counted after the grant is seeded, so that a line written by the refused create is all that
  // could change it.
  int64_t lines = AuditLines(org);
  // Compared by its end only, since the text before it carries the id of a grant that wasn't kept.
  // The grant is merely offered, yet it already blocks the tag.
  EXPECT_TRUE(Err(CreateGroup(core, ctx, org, "newtag", "", true, false, "user:u1"))
                  .ends_with("serves the tag newtag, so it is the Admin's: Techs may not apply it "
                             "(decision 444)"));
  EXPECT_EQ(AuditLines(org), lines);
  // Still srv, picked, egr and free: the row for newtag is gone with the refused create.
  EXPECT_EQ(Rows(org), 4);

  // Once the grant is revoked the switch may go on.
  Sql(fmt::format("UPDATE grants SET state = 'revoked' WHERE id = '{}'", grant));
  Result<GroupWrite> on = SetGroupTechs(core, ctx, org, "srv", true, "user:u1");
  ASSERT_TRUE(on) << Err(on);
  EXPECT_TRUE(on->group.techs_may_apply);
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || detail::text"),
            R"(group.set srv {"techs_may_apply": true})");
  // The list is rebuilt from all switched-on rows in name order, so free from the earlier case
  // stays beside srv.
  EXPECT_EQ(Setting(org, "tech_mintable"), R"(["free", "srv"])");

  // Everything off writes the empty list.
  for (std::string n : {"free", "srv"})
    ASSERT_TRUE(SetGroupTechs(core, ctx, org, n, false, "user:u1"));
  // With no tag left the setting holds an empty JSON list, not null.
  EXPECT_EQ(Setting(org, "tech_mintable"), "[]");
}

// On this path the warning depends on the direction: switching Techs on for external carries it,
// switching off doesn't. A create warns either way.
TEST_F(GroupVerbsTest, ExternalWarningWhenTechsGoOn) {
  OrgID org = SeedOrg();
  SeedGroup(org, "external");
  Result<GroupWrite> on = SetGroupTechs(core, ctx, org, "external", true, "user:u1");
  ASSERT_TRUE(on) << Err(on);
  EXPECT_EQ(on->warnings, std::vector<std::string>{std::string(kExternalTagWarning)});
  Result<GroupWrite> off = SetGroupTechs(core, ctx, org, "external", false, "user:u1");
  ASSERT_TRUE(off) << Err(off);
  EXPECT_TRUE(off->warnings.empty());
}

TEST_F(GroupVerbsTest, Describe) {
  OrgID org = SeedOrg();
  SeedGroup(org, "web");
  Result<GroupWrite> w = DescribeGroup(core, ctx, org, "web", "the web tier", "user:u1");
  ASSERT_TRUE(w) << Err(w);
  EXPECT_EQ(w->group.description, "the web tier");
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || detail::text"),
            R"(group.describe web {"description": "the web tier"})");
  // An empty description is a valid value that clears the old one; it doesn't mean "leave
  // unchanged".
  Result<GroupWrite> cleared = DescribeGroup(core, ctx, org, "web", "", "user:u1");
  ASSERT_TRUE(cleared) << Err(cleared);
  EXPECT_EQ(cleared->group.description, "");

  // Taken after the two successful writes, so the three refusals below must add nothing to it.
  int64_t lines = AuditLines(org);
  EXPECT_EQ(Err(DescribeGroup(core, ctx, org, "relay", "x", "user:u1")),
            "refused by policy: relay is a built-in tag: it is never set by hand");
  // printers is near no listed tag, so the refusal ends without a "did you mean" hint.
  EXPECT_EQ(Err(DescribeGroup(core, ctx, org, "printers", "x", "user:u1")),
            "not found: the tag printers isn't on the org's list");
  EXPECT_EQ(Err(DescribeGroup(core, ctx, org, "web", std::string(201, 'x'), "user:u1")),
            "refused by policy: a description is at most 200 characters");
  EXPECT_EQ(AuditLines(org), lines);
}

}  // namespace groups_verbs_test
}  // namespace korvel::core
