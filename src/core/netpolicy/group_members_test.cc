/*
 * Exercises ChangeGroupMembers and ruleHolds, from argument checks that need no database to full
 * calls on seeded orgs. The calls go through the fixture's Change, and the effects are read from
 * the answer, the device row, the audit lines, the generation and the notices. Many cases record
 * the generation and the audit count first and compare afterwards, because an unchanged, refused
 * or dry-run call must leave both alone. The remaining cases cover what a Tech may do and how a
 * shared tag is reported.
 */
#include "core/netpolicy/group_members.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/identity/actor_role.h"
#include "core/netpolicy/test_groups_fixture.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

namespace group_members_test {

// Numbers are padded to two digits, so Ids("dev_", 21) gives 21 distinct ids from dev_00 to
// dev_20, one over the limit.
std::vector<std::string> Ids(std::string_view prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}{:02}", prefix, i));
  return out;
}

}  // namespace group_members_test

class GroupMembersTest : public testing::GroupsFixture {
 protected:
  // The role goes in twice, on the context and as the CallerRole argument, so that the two agree
  // about who is calling.
  Result<GroupMembersResult> Change(std::string_view org, std::string_view tag,
                                    const std::vector<std::string>& ids, bool add,
                                    std::string_view role = "admin") {
    Context c = WithActorRole(ctx, std::string(role));
    return ChangeGroupMembers(core, c, ParsedOrg(org), tag, ids, add, "user:u1",
                              CallerRoleOf(role));
  }
  std::string Tags(const std::string& device) {
    return Value(fmt::format("SELECT groups FROM devices WHERE id = '{}'", device));
  }
};

// The limit and the built-in check come before any database access: this
// Core has no store, so reaching it would crash.
TEST(GroupMembersLimits, RefusedBeforeTheDatabase) {
  Core bare;
  // The cases are an empty id list, one id too many and a built-in tag. The last has a valid id
  // list, since the list is judged before the tag.
  struct Case {
    std::string tag;
    std::vector<std::string> ids;
    std::string want;
  } cases[] = {
      {"web", {}, "refused by policy: name at least one device (--device a,b,...)"},
      {"web", group_members_test::Ids("dev_", 21),
       "refused by policy: at most 20 devices at a time; 21 given"},
      {"relay", {"dev_a"}, "refused by policy: relay is a built-in tag: it is never set by hand"},
  };
  for (const Case& tc : cases) {
    auto r = ChangeGroupMembers(bare, Context::Background(), ParsedOrg("org_x"), tc.tag, tc.ids,
                                true, "user:u1", CallerRoleOf("admin"));
    ASSERT_FALSE(r) << tc.want;
    EXPECT_EQ(r.error().text(), tc.want);
    EXPECT_TRUE(Is(r.error(), kErrRefused));
  }
}

TEST(RuleHolds, Sides) {
  // In order: one of two from-groups is missing; both are there in another order; an empty from
  // never holds; one match is enough on the to side; and tags are compared by exact case, so Web
  // is not web.
  struct Case {
    std::vector<std::string> from, to, tags;
    bool from_holds, to_holds;
  } cases[] = {
      {{"web", "db"}, {}, {"web"}, false, false},
      {{"web", "db"}, {}, {"db", "web"}, true, false},
      {{}, {}, {"web"}, false, false},
      {{}, {"web", "db"}, {"db"}, false, true},
      {{"Web"}, {"Web"}, {"web"}, false, false},
  };
  for (const Case& tc : cases) {
    auto [from, to] = ruleHolds(tc.from, tc.to, tc.tags);
    EXPECT_EQ(from, tc.from_holds) << fmt::format("{}", fmt::join(tc.from, ","));
    EXPECT_EQ(to, tc.to_holds) << fmt::format("{}", fmt::join(tc.to, ","));
  }
}

TEST_F(GroupMembersTest, TagOrderAndUnchanged) {
  OrgID org = SeedOrg();
  for (const char* t : {"a", "b", "tag"}) SeedGroup(org, t);
  // An add appends at the end and keeps the order of the rest; a remove drops both copies of a. In
  // the third case the tag is already there, ahead of b, and the stored order must not be touched.
  // In the fourth the tag to remove was never there.
  struct Case {
    std::vector<std::string> before;
    std::string tag;
    bool add;
    std::string stored;  // the tags written; empty: unchanged
  } cases[] = {
      {{"b", "a"}, "tag", true, "{b,a,tag}"},
      {{"a", "b", "a"}, "a", false, "{b}"},
      {{"tag", "b"}, "tag", true, ""},
      {{"b"}, "a", false, ""},
  };
  for (const Case& tc : cases) {
    std::string dev = SeedDevice(org, "d");
    SetDeviceTags(ParsedDevice(dev), tc.before);
    // Taken per case, since all cases share one org and its audit lines add up.
    int64_t lines = AuditLines(org);
    int64_t gen = Gen(org);
    auto r = Change(org.Text(), tc.tag, {dev}, tc.add);
    ASSERT_TRUE(r) << Err(r);
    EXPECT_EQ(r->tag, tc.tag);
    if (tc.stored.empty()) {
      EXPECT_TRUE(r->changed.empty());
      EXPECT_EQ(r->unchanged, std::vector<std::string>{dev});
      // Being unchanged means no trace at all: no audit line and no new generation.
      EXPECT_EQ(AuditLines(org), lines);
      EXPECT_EQ(Gen(org), gen);
      continue;
    }
    ASSERT_EQ(r->changed.size(), 1u);
    EXPECT_TRUE(r->unchanged.empty());
    EXPECT_EQ(r->changed[0].before, tc.before);
    EXPECT_EQ(Tags(dev), tc.stored);
    EXPECT_EQ(AuditLines(org), lines + 1);
    EXPECT_EQ(LastAudit(org, "verb || ' ' || subject"),
              fmt::format("{} {}", tc.add ? "group.add" : "group.remove", dev));
    // The inner format builds the JSON text, the outer one wraps it in a jsonb comparison. The
    // before list comes from the case and the after list from the answer, so the audit line must
    // agree with both.
    EXPECT_EQ(LastAudit(org, fmt::format("detail = '{}'::jsonb",
                                         fmt::format(R"({{"tag":"{}","before":{},"after":{}}})",
                                                     tc.tag, json::Marshal(tc.before),
                                                     json::Marshal(r->changed[0].after)))),
              "true");
    // Only growth is checked, because a bump can move the generation by more than one when it
    // follows the clock.
    EXPECT_GT(Gen(org), gen);
  }
}

TEST_F(GroupMembersTest, RulesStartAndStop) {
  OrgID org = SeedOrg();
  for (const char* t : {"web", "db", "ops"}) SeedGroup(org, t);
  // The device starts with web alone. r1 needs both web and db on its from side, r2 has only a to
  // side that either db or ops meets, and r3 needs db on its from side while web already meets its
  // to side.
  SeedRule(org, "r1", {"web", "db"});
  SeedRule(org, "r2", {}, R"({"groups":["db","ops"]})");
  SeedRule(org, "r3", {"db"}, R"({"groups":["web"]})");
  std::string dev = SeedDevice(org, "box");
  SetDeviceTags(ParsedDevice(dev), {"web"});

  auto added = Change(org.Text(), "db", {dev}, true);
  ASSERT_TRUE(added) << Err(added);
  ASSERT_EQ(added->changed.size(), 1u);
  // All three start: db completes r1's from side, meets r2's to side and meets r3's from side.
  EXPECT_EQ(added->changed[0].rules_start, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_TRUE(added->changed[0].rules_stop.empty());

  // Taking web off: r1's from side stops, r3's to side stops while its from
  // side holds on (it held before and holds after).
  auto removed = Change(org.Text(), "web", {dev}, false);
  ASSERT_TRUE(removed) << Err(removed);
  ASSERT_EQ(removed->changed.size(), 1u);
  EXPECT_TRUE(removed->changed[0].rules_start.empty());
  EXPECT_EQ(removed->changed[0].rules_stop, (std::vector<std::string>{"r1", "r3"}));

  // One rule in both lists: from side starts as the to side stops.
  std::string other = SeedDevice(org, "other");
  SetDeviceTags(ParsedDevice(other), {"web", "db"});
  // The device has web and db, so at first r4's to side holds and its from side lacks ops.
  SeedRule(org, "r4", {"ops", "db"}, R"({"groups":["web"]})");
  // The earlier rules are removed so that the lists below can only speak of r4.
  Sql(fmt::format("DELETE FROM firewall_rules WHERE org_id = '{}' AND id <> 'r4'", org));
  auto both = Change(org.Text(), "ops", {other}, true);
  ASSERT_TRUE(both) << Err(both);
  // Adding ops completes the from side. The to side held before and still holds, so nothing stops.
  EXPECT_EQ(both->changed[0].rules_start, std::vector<std::string>{"r4"});
  EXPECT_TRUE(both->changed[0].rules_stop.empty());
  auto swap = Change(org.Text(), "web", {other}, false);
  ASSERT_TRUE(swap) << Err(swap);
  // Taking web off ends the to side, while ops and db keep the from side holding; that one side is
  // enough to list the rule.
  EXPECT_EQ(swap->changed[0].rules_stop, std::vector<std::string>{"r4"});
  EXPECT_TRUE(swap->changed[0].rules_start.empty());
}

TEST_F(GroupMembersTest, RepeatsCountOnceAndOneBump) {
  OrgID org = SeedOrg();
  SeedGroup(org, "web");
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(SeedDevice(org, fmt::format("d{}", i)));
  std::vector<std::string> given = ids;
  // The first five ids are given twice, which makes 25 entries but 20 distinct devices, exactly
  // the limit.
  given.insert(given.end(), ids.begin(), ids.begin() + 5);
  ASSERT_EQ(given.size(), 25u);
  // With the generation ahead of the clock, each bump adds exactly one.
  Sql(fmt::format("UPDATE generations SET gen = 9000000000000000 WHERE org_id = '{}'", org));
  auto r = Change(org.Text(), "web", given, true);
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->changed.size(), 20u);
  // Changes are reported in ascending id order, the order in which the devices are handled,
  // whatever order the caller gave.
  for (size_t i = 1; i < r->changed.size(); ++i)
    EXPECT_LT(r->changed[i - 1].device, r->changed[i].device);
  // Twenty changed devices still make one bump, though the next check expects an audit line for
  // each of them.
  EXPECT_EQ(Gen(org), 9000000000000001);
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'group.add'", org)), 20);
}

TEST_F(GroupMembersTest, AllOrNone) {
  OrgID org = SeedOrg();
  SeedGroup(org, "web");
  std::string first = SeedDevice(org, "first");
  int64_t gen = Gen(org);
  int64_t lines = AuditLines(org);
  // "dev_zz..." sorts after the real id, so the real device was changed
  // before the miss and must be rolled back.
  std::string missing = "dev_zzzzzzzzzzzzzzzzzzzzzzzzzz";
  // The missing id is given first on purpose: handling goes by sorted id, so the real device is
  // still reached before the error.
  auto r = Change(org.Text(), "web", {missing, first}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not found: device " + missing);
  EXPECT_TRUE(Is(r.error(), kErrNotFound));
  // The tag, the generation and the audit count must all be back where they were, which shows that
  // the three are written in the same transaction.
  EXPECT_EQ(Tags(first), "{}");
  EXPECT_EQ(Gen(org), gen);
  EXPECT_EQ(AuditLines(org), lines);
}

TEST_F(GroupMembersTest, TechNeedsTechsMayApply) {
  OrgID org = SeedOrg();
  SeedGroup(org, "web");
  std::string dev = SeedDevice(org, "box");
  std::string hint =
      "; no tag here lets Techs apply it: an Admin runs `korvel group create --name <tag> "
      "--techs`";
  // Removal is refused just like adding. The hint is part of the text in both rounds because no
  // tag in the org is open to Techs yet.
  for (bool add : {true, false}) {
    auto r = Change(org.Text(), "web", {dev}, add, "tech");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "refused by policy: a Tech applies only tags Techs may apply; web isn't one "
              "(decision 443)" +
                  hint);
  }
  // Once some tag lets Techs apply it, the hint goes; that tag itself passes.
  SeedGroup(org, "field", true);
  // The test writes the setting by hand next to the group's own switch, so that a Tech is let
  // through for field.
  Sql(
      fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'tech_mintable', "
                  "'[\"field\"]')",
                  org));
  // web is still refused, but without the hint, since the list of tags Techs may apply is no
  // longer empty.
  auto r = Change(org.Text(), "web", {dev}, true, "tech");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: a Tech applies only tags Techs may apply; web isn't one "
            "(decision 443)");
  auto ok = Change(org.Text(), "field", {dev}, true, "tech");
  ASSERT_TRUE(ok) << Err(ok);
  EXPECT_EQ(ok->changed.size(), 1u);
  // An owner, admin or the operator is never held to the switch.
  for (const char* role : {"owner", "operator"}) {
    auto full = Change(org.Text(), "web", {dev}, true, role);
    ASSERT_TRUE(full) << role << ": " << Err(full);
    // The tag comes off again so that the next role starts from a device without it and its add is
    // a real change.
    ASSERT_TRUE(Change(org, "web", {dev}, false, role));
  }
}

TEST_F(GroupMembersTest, SharedTagNoticeAndDryRun) {
  OrgID org = SeedOrg();
  SeedGroup(org, "out");
  SeedEgress(org, "web-out", "active", R"({"ips":[],"groups":["out"]})");
  std::string dev = SeedDevice(org, "box");
  int64_t gen = Gen(org);
  int64_t lines = AuditLines(org);

  // A dry run goes through the same code and answers with the full change, shared_by included, but
  // must leave the device, the generation, the audit table and the notices as they were.
  auto dry = ChangeGroupMembers(core, store::WithDryRun(WithActorRole(ctx, "admin")), org, "out",
                                {dev}, true, "user:u1", CallerRoleOf("admin"));
  ASSERT_TRUE(dry) << Err(dry);
  ASSERT_EQ(dry->changed.size(), 1u);
  EXPECT_EQ(dry->changed[0].after, std::vector<std::string>{"out"});
  EXPECT_EQ(dry->changed[0].shared_by, "the egress scope of web-out");
  EXPECT_EQ(Tags(dev), "{}");
  EXPECT_EQ(Gen(org), gen);
  EXPECT_EQ(AuditLines(org), lines);
  EXPECT_TRUE(Notices().empty());

  // The same call without the dry run, which now does store the tag and sends exactly one notice.
  auto r = Change(org.Text(), "out", {dev}, true);
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(Tags(dev), "{out}");
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "tag-membership-change");
  // Only the part that names the actor, the device, the tag and what uses it is pinned; the rest
  // of the message may change.
  EXPECT_NE(notices[0].msg.find("user:u1 put " + dev +
                                " into the tag out, which the egress scope of web-out uses"),
            std::string::npos)
      << notices[0].msg;
  // The JSON leaves shared_by out when nothing shares the tag.
  SeedGroup(org, "plain");
  auto plain = Change(org.Text(), "plain", {dev}, true);
  ASSERT_TRUE(plain) << Err(plain);
  // An empty shared_by is dropped by kJsonOmitEmpty, so the key itself must be absent, not merely
  // hold an empty string.
  EXPECT_EQ(json::Marshal(plain->changed[0]).find("shared_by"), std::string::npos);

  // A Tech is refused outright where an egress scope uses the tag.
  Sql(fmt::format("UPDATE groups SET techs_may_apply = true WHERE org_id = '{}'", org));
  // With out on this list the Tech passes the switch, so the refusal below has to come from the
  // membership guard and not from the earlier check.
  Sql(
      fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'tech_mintable', "
                  "'[\"out\",\"plain\"]')",
                  org));
  // The Tech tries to take the tag off, which shows that the guard covers leaving a shared tag as
  // well as joining it.
  auto tech = Change(org.Text(), "out", {dev}, false, "tech");
  ASSERT_FALSE(tech);
  EXPECT_EQ(tech.error().text(),
            "refused by policy: the egress scope of web-out uses the tag out: putting a device "
            "into or out of it is the Admin's (decision 444)");
}

}  // namespace
}  // namespace korvel::core
