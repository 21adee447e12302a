/*
 * Runs AddRule, RemoveRule and SetProfile on freshly seeded orgs and reads the outcome back with
 * SQL. Successful calls are checked by the stored row and mostly by the audit line too. Refusals
 * are compared by their whole text, so a reworded message in the code has to be changed here as
 * well, and the tests then look for traces such as rows, audit lines or a moved Gen.
 */
#include "core/netpolicy/rules.h"

#include <gtest/gtest.h>

#include "base/test_ids.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace rules_test {

using render::dadaze::NumberText;
using render::dadaze::PortValue;
using testing::Err;

// Both readers filter by org, so rows of other orgs in the same table don't disturb a test.
class RulesTest : public testing::PolicyRowsFixture {
 protected:
  int64_t Rules(std::string_view org) {
    return Count(fmt::format("FROM firewall_rules WHERE org_id = '{}'", org));
  }
  // Joins nine columns into one text so that a single comparison covers the rule. concat_ws skips
  // nulls, which would shift the fields after it, so a null to_zone is spelled out.
  std::string RuleRow(std::string_view org, std::string_view id) {
    return Value(fmt::format(
        "SELECT concat_ws(' | ', direction, ports, proto, from_ca, from_groups::text, "
        "coalesce(to_zone, '<null>'), to_selector::text, source, created_by) FROM firewall_rules "
        "WHERE org_id = '{}' AND id = '{}'",
        org, id));
  }
};

// The first four checks run before the transaction; the zone and the tags
// inside it. Either way nothing is written, bumped or audited.
TEST_F(RulesTest, AddRuleRefusalsLeaveNoTrace) {
  OrgID org = SeedOrg();
  // Listed so that the cases naming web fail for their own reason and not on the tag check.
  SeedTag(org, "web");
  // Read after the seeding, so that only the calls under test could move it.
  int64_t gen = Gen(org);
  struct Case {
    RuleReq req;
    std::string want;
  };
  // Each case breaks one rule and is otherwise valid, so its text shows which check answered. The
  // unknown zone is paired with a listed tag, and the unlisted tag with no zone, to keep those two
  // checks apart.
  const std::vector<Case> cases{
      {{.org = org, .proto = "tcp", .from_ca = "partner"},
       "refused by policy: partner rules come from grants (session 5)"},
      {{.org = org, .proto = "ICMP"}, "refused by policy: proto \"ICMP\""},
      {{.org = org, .proto = ""}, "refused by policy: proto \"\""},
      {{.org = org, .proto = "tcp", .to_groups = {"web", "korvel-probe"}},
       "refused by policy: group \"korvel-probe\" is reserved to control's probe"},
      {{.org = org, .proto = "tcp", .from_groups = {"korvel-probe"}},
       "refused by policy: group \"korvel-probe\" is reserved to control's probe"},
      {{.org = org, .id = "default-tech", .proto = "tcp"},
       "refused by policy: rule id default-tech is the org's zone-governed base rule: a zone's "
       "settings turn it on or off"},
      {{.org = org, .proto = "any", .to_zone = "nowhere", .to_groups = {"web"}},
       "refused by policy: the org has no zone \"nowhere\""},
      {{.org = org, .proto = "any", .from_groups = {"web"}, .to_groups = {"printers"}},
       "refused by policy: rule.add: the tag printers isn't on the org's list: an Admin adds it "
       "with `korvel group create --name printers`"},
  };
  // Taken by copy because the loop fills in the request. The valid port 22 keeps the ports check
  // from answering first.
  for (Case tc : cases) {
    tc.req.org = org;
    tc.req.ports = "22";
    tc.req.Actor = "user:u1";
    EXPECT_EQ(Err(AddRule(core, ctx, tc.req)), tc.want);
  }
  // Checked once after all cases: a stray write by any one of them would show here.
  EXPECT_EQ(Rules(org), 0);
  EXPECT_EQ(AuditLines(org), 0);
  EXPECT_EQ(Gen(org), gen);
}

// A ports text the renderer can't turn into a port a gateway applies is
// refused before anything is written, naming the text; the forms it reads
// are stored as given.
TEST_F(RulesTest, AddRuleTakesOnlyPortsAGatewayApplies) {
  OrgID org = SeedOrg();
  int64_t gen = Gen(org);
  const std::string kTail =
      ": a rule opens any, profiles, a port or a lo-hi range of ports, 1-65535 (lo below hi)";
  struct Case {
    std::string ports;
    std::string shown;  // as the refusal names it
  };
  // Tries the limits from outside, alone (0, 65536) and in ranges (0-10, 1-65536). 80-80 shows
  // that lo must be strictly below hi, and 080-90 that a leading zero is refused. The twenty-digit
  // text is too large for 64 bits, and " 22" shows that blanks aren't trimmed.
  const std::vector<Case> refused{
      {"99999", R"("99999")"},
      {"900-80", R"("900-80")"},
      {"80-80", R"("80-80")"},
      {"0", R"("0")"},
      {"65536", R"("65536")"},
      {"-1", R"("-1")"},
      {"0-10", R"("0-10")"},
      {"1-65536", R"("1-65536")"},
      {"080-90", R"("080-90")"},
      {"8000-", R"("8000-")"},
      {"80,443", R"("80,443")"},
      {"22/tcp", R"("22/tcp")"},
      {"99999999999999999999", R"("99999999999999999999")"},
      {" 22", R"(" 22")"},
      {"ANY", R"("ANY")"},
      {"any\n", R"("any\n")"},
      {"", R"("")"},
  };
  for (const Case& tc : refused) {
    Status st =
        AddRule(core, ctx, {.org = org, .ports = tc.ports, .proto = "tcp", .Actor = "user:u1"});
    EXPECT_EQ(Err(st), "refused by policy: ports " + tc.shown + kTail) << tc.shown;
  }
  EXPECT_EQ(Rules(org), 0);
  EXPECT_EQ(AuditLines(org), 0);
  EXPECT_EQ(Gen(org), gen);

  // Gives each accepted text its own id, r0 to r6, by which its row is read back.
  int n = 0;
  for (std::string good : {"any", "profiles", "1", "22", "65535", "8000-8080", "1-65535"}) {
    const std::string id = fmt::format("r{}", n++);
    Status st = AddRule(core, ctx,
                        {.org = org, .id = id, .ports = good, .proto = "tcp", .Actor = "user:u1"});
    // An assert, because without the row the query below would have nothing to compare.
    ASSERT_TRUE(st) << good << ": " << Err(st);
    EXPECT_EQ(Value(fmt::format(
                  "SELECT ports FROM firewall_rules WHERE org_id = '{}' AND id = '{}'", org, id)),
              good);
  }
}

// Adds a rule with the fewest fields to see what is filled in, then one that uses a zone and all
// three lists, then repeats an id.
TEST_F(RulesTest, AddRuleStoresAnOwnInboundRule) {
  OrgID org = SeedOrg();
  int64_t gen = Gen(org);
  ASSERT_TRUE(
      AddRule(core, ctx, {.org = org, .ports = "any", .proto = "icmp", .Actor = "user:u1"}));
  // The id was left empty, so it has to be looked up. The query names no id and relies on this
  // being the org's only rule.
  std::string id = Value(fmt::format("SELECT id FROM firewall_rules WHERE org_id = '{}'", org));
  EXPECT_TRUE(id.starts_with("rule_")) << id;
  // Both selector members are null when neither list is given.
  EXPECT_EQ(
      RuleRow(org, id),
      R"(inbound | any | icmp | own | {} | <null> | {"kinds": null, "groups": null} | admin | user:u1)");
  EXPECT_GT(Gen(org), gen);
  // The detail is the request after its defaults: the made id and from_ca "own" appear, while the
  // empty lists, the empty zone and Actor don't.
  EXPECT_EQ(
      LastAudit(org, "verb || ' ' || subject || ' ' || detail::text"),
      fmt::format(
          R"(rule.add {0} {{"id": "{0}", "org": "{1}", "ports": "any", "proto": "icmp", "from_ca": "own"}})",
          id, org));

  // The tags and the zone must exist first, or the checks inside the transaction would refuse the
  // rule.
  SeedTag(org, "web");
  SeedTag(org, "admins");
  SeedZone(org, "dmz", true, true, false, false);
  ASSERT_TRUE(AddRule(core, ctx,
                      {.org = org,
                       .id = "ssh-in",
                       .ports = "22",
                       .proto = "tcp",
                       .from_groups = {"admins"},
                       .to_zone = "dmz",
                       .to_groups = {"web"},
                       .to_kinds = {"gateway"},
                       .Actor = "device:dev_1"}));
  // AddRule writes groups before kinds; the database returns the selector with its own key order
  // and spacing, which this text follows.
  EXPECT_EQ(
      RuleRow(org, "ssh-in"),
      R"(inbound | 22 | tcp | own | {admins} | dmz | {"kinds": ["gateway"], "groups": ["web"]} | admin | device:dev_1)");

  // The same id again fails on the table's key, unchanged.
  Status again = AddRule(
      core, ctx, {.org = org, .id = "ssh-in", .ports = "22", .proto = "tcp", .Actor = "user:u1"});
  // 23505 is PostgreSQL's code for a unique violation. It must still be readable from the error
  // that comes back through AddRule.
  EXPECT_EQ(store::db::qtest::SqlState(again), "23505") << Err(again);
}

TEST_F(RulesTest, RemoveRuleKeepsZoneGovernedBaseRules) {
  OrgID org = SeedOrg();
  // One row for each path: a base id with a zone source, a base id with source "admin", and an
  // ordinary id. Only the first may be refused.
  SeedRule(org, {.id = "default-icmp", .source = "zone:ping"});
  SeedRule(org, {.id = "default-tech", .source = "admin"});
  SeedRule(org, {.id = "web-in"});

  Status st = RemoveRule(core, ctx, org, "default-icmp", "user:u1");
  EXPECT_EQ(
      Err(st),
      "refused by policy: rule default-icmp is the org's zone-governed base rule (zone:ping): "
      "a zone's settings turn it on or off");
  EXPECT_EQ(AuditLines(org), 0);

  // A base rule an org turned into its own is removed like any rule.
  for (std::string id : {"default-tech", "web-in"}) {
    ASSERT_TRUE(RemoveRule(core, ctx, org, id, "user:u1")) << id;
    // RemoveRule passes no detail, which is stored as an empty object.
    EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || detail::text"),
              "rule.remove " + id + " {}");
  }
  // Three rules were seeded and two removed, so default-icmp is the one left.
  EXPECT_EQ(Rules(org), 1);

  // Read again after the two removals, which may have moved it, to measure the failed call alone.
  int64_t gen = Gen(org);
  // The loop above has already removed web-in, so the same call now finds no row.
  st = RemoveRule(core, ctx, org, "web-in", "user:u1");
  EXPECT_TRUE(!st && st.error().SameAs(kErrNotFound)) << Err(st);
  EXPECT_EQ(Gen(org), gen);
}

TEST_F(RulesTest, SetProfileChecksAndStoresPorts) {
  OrgID org = SeedOrg();
  const std::string tail =
      ": a profile's ports are numbers or lo-hi ranges, 1-65535 (no protocol: the rule using the "
      "profile sets it)";
  struct Case {
    std::vector<PortValue> ports;
    std::string want;
  };
  // Two lists start with the valid 443, so the refusal must come from the second item. 22.5 shows
  // that a float has to be whole. Ports are named without quotes here, unlike in a rule's refusal.
  const std::vector<Case> cases{
      {{}, "refused by policy: a profile needs at least one port"},
      {{443, "80-80"}, "refused by policy: port 80-80" + tail},
      {{"0-10"}, "refused by policy: port 0-10" + tail},
      {{70000}, "refused by policy: port 70000" + tail},
      {{443, "443/tcp"}, "refused by policy: port 443/tcp" + tail},
      {{22.5}, "refused by policy: port 22.5" + tail},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(Err(SetProfile(core, ctx, org, "web", "user:u1", tc.ports)), tc.want);
  EXPECT_EQ(AuditLines(org), 0);

  // Numbers stay numbers (also as a whole float or a number text), ranges
  // texts, in order; the shipped row of the same name is left alone.
  std::string shipped =
      Value("SELECT ports::text FROM profiles WHERE org_id IS NULL AND name = 'rdp'");
  // One item for each form a port can take: integer, range text, whole float and number text.
  ASSERT_TRUE(
      SetProfile(core, ctx, org, "rdp", "user:u1", {443, "8000-8080", 3389.0, NumberText{"22"}}));
  EXPECT_EQ(Value(fmt::format("SELECT ports::text FROM profiles WHERE org_id = '{}' AND name = "
                              "'rdp'",
                              org)),
            R"([443, "8000-8080", 3389, 22])");
  EXPECT_EQ(Value("SELECT ports::text FROM profiles WHERE org_id IS NULL AND name = 'rdp'"),
            shipped);
  // The audit line must hold the same normalised list as the row, since both come from one text.
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || detail::text"),
            R"(profile.set rdp [443, "8000-8080", 3389, 22])");

  // The next set replaces the org's row whole.
  ASSERT_TRUE(SetProfile(core, ctx, org, "rdp", "user:u1", {3390}));
  // Only 3390 is left: the four earlier ports are replaced, not merged.
  EXPECT_EQ(Value(fmt::format("SELECT ports::text FROM profiles WHERE org_id = '{}' AND name = "
                              "'rdp'",
                              org)),
            "[3390]");
}

}  // namespace rules_test
}  // namespace korvel::core
