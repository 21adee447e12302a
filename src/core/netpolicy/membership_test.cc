/*
 * Checks the membership guards in two ways. The plain tests run tagDiff, mayChangeMembership and
 * servedMoveAlerts against hand-made input and need no database rows. The MembershipTest cases
 * seed an org, run readTagUses and the functions built on it inside real transactions, and read
 * back the notices and settings that result. Refusals and alert lines are mostly compared as whole
 * strings, so rewording one in membership.cc means changing it here too.
 */
#include "core/netpolicy/membership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/grant_state.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/devices.h"
#include "store/db/groups.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
using testing::Err;

class MembershipTest : public testing::PolicyRowsFixture {
 protected:
  // Builds the index in its own org transaction and hands it out by assignment to out, since the
  // callback can return nothing but a Status. A failed read comes back as the transaction's error.
  Result<tagUses> Uses(const std::string& org) {
    tagUses out;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      out = KORVEL_TRY(readTagUses(ctx, tx, Clock(core)));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }
};

TEST_F(MembershipTest, ReadTagUsesPhrases) {
  OrgID org = SeedOrg();
  SeedNewOrgZones(org);
  // A smaller age_s is a newer grant. This one shares web with the next grant and has both to
  // itself among the grants, so the test can tell a phrase that was replaced from one that stayed.
  std::string old_g =
      SeedGrant(org, {.role = "grantor", .resources = R"({"groups":["both","web"]})", .age_s = 50});
  // An offered grant counts as live although the partner hasn't accepted it yet. It also offers a
  // device by id, which lands in servedDevs and not in shared.
  std::string new_g = SeedGrant(org, {.role = "grantor",
                                      .resources = R"({"groups":["web"],"devices":["dev_x"]})",
                                      .state = GrantState::kOffered,
                                      .age_s = 10});
  // The newest of the given grants, but revoked: were it read, gone would turn up in the index.
  SeedGrant(org, {.role = "grantor",
                  .resources = R"({"groups":["gone"]})",
                  .state = GrantState::kRevoked,
                  .age_s = 5});
  // The marker stands alone in grantee_groups, so the tag must come from use_groups.
  std::string picks = SeedGrant(org, {.role = "grantee",
                                      .resources = "{}",
                                      .age_s = 3,
                                      .grantee_groups = "korvel:partner-picks",
                                      .use_groups = "picked"});
  // The marker has company here, so both entries are expected as plain tags, the marker itself
  // included.
  std::string mixed = SeedGrant(org, {.role = "grantee",
                                      .resources = "{}",
                                      .state = GrantState::kAccepted,
                                      .age_s = 2,
                                      .grantee_groups = "korvel:partner-picks,theirs"});
  // The tag both is already used by old_g, which shows that an egress scope doesn't replace a
  // grant's phrase; scoped has no other user.
  SeedEgress(org, "out", R"({"ips":[],"groups":["both","scoped"]})");
  SeedEgress(org, "old", R"({"ips":[],"groups":["retiredtag"]})", "retired");
  // r2 is seeded before r1, yet r1 is expected for ruled: the order is by rule id, not by
  // insertion. The two rules name the tag from different sides, r2 as a source and r1 through its
  // selector.
  SeedRule(org, {.id = "r2", .from_groups = "ruled"});
  SeedRule(org, {.id = "r1", .selector = R"({"groups":["ruled","web"]})"});

  auto u = Uses(org.Text());
  ASSERT_TRUE(u) << Err(u);
  // The newest grant's phrase stands; a grant's phrase beats an egress scope's.
  EXPECT_EQ(u->shared["web"], "the grant " + new_g);
  EXPECT_EQ(u->shared["both"], "the grant " + old_g);
  EXPECT_EQ(u->shared["scoped"], "the egress scope of out");
  EXPECT_EQ(u->shared["picked"], "the received grant " + picks);
  EXPECT_EQ(u->shared["theirs"], "the received grant " + mixed);
  EXPECT_EQ(u->shared["korvel:partner-picks"], "the received grant " + mixed);
  // Asked with contains because operator[] would insert the missing key and give back an empty
  // phrase.
  EXPECT_FALSE(u->shared.contains("gone"));
  EXPECT_FALSE(u->shared.contains("retiredtag"));
  EXPECT_TRUE(u->served["web"]);
  // A tag of a received grant is shared but not served: the org gives nothing away through it.
  EXPECT_FALSE(u->served.contains("picked"));
  EXPECT_EQ(u->servedDevs["dev_x"], new_g);
  EXPECT_EQ(u->rules["ruled"], "r1");
  EXPECT_EQ(u->rules["web"], "r1");
  EXPECT_TRUE(u->shareable["resource-external"]);
  EXPECT_FALSE(u->shareable["user"]);
  EXPECT_FALSE(u->shareable["infra"]);
}

TEST_F(MembershipTest, ReadTagUsesBadResources) {
  OrgID org = SeedOrg();
  // The groups value is a string where an array is needed. One such grant fails the whole index,
  // and the error names the grant so that its row can be found.
  std::string g = SeedGrant(org, {.role = "grantor", .resources = R"({"groups":"web"})"});
  auto u = Uses(org.Text());
  ASSERT_FALSE(u);
  // Just the prefix is compared, as the rest is the decoder's own wording.
  EXPECT_TRUE(u.error().text().starts_with("core: grant " + g + " resources: ")) << Err(u);
}

TEST(TagDiff, SortedWithoutRepeats) {
  // Both inputs are unsorted and hold a repeat, c on the left and d on the right; a is on both
  // sides and must show up in neither result.
  auto [added, removed] = tagDiff({"b", "a", "c", "c"}, {"d", "a", "d", "e"});
  EXPECT_EQ(added, (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"b", "c"}));
}

// The guard over a fixed index: one grant "g1" serving "web" and offering
// dev_offered by id, an egress scope on "out", a rule on "ruled"; zones user
// (not shareable) and ext (shareable).
tagUses FixedUses() {
  tagUses u;
  u.shared = {{"web", "the grant g1"}, {"out", "the egress scope of e1"}};
  u.served = {{"web", true}};
  u.servedDevs = {{"dev_offered", "g1"}};
  // web is named by a rule as well as by the grant, so the cases also show that the grant's line
  // replaces the rule's.
  u.rules = {{"ruled", "r7"}, {"web", "r1"}};
  // The zone gone, used by some cases, is left out on purpose of this map: an unknown zone has to
  // behave like one that isn't shareable.
  u.shareable = {{"user", false}, {"ext", true}};
  return u;
}

// Sets just the fields the guard reads: id, kind, tags and zone.
db::Device Dev(std::string id, std::string kind, std::vector<std::string> tags, std::string zone) {
  db::Device d;
  d.id = std::move(id);
  d.kind = ParseDeviceKind(kind).value();
  d.groups = std::move(tags);
  d.zone = std::move(zone);
  return d;
}

// Table test of one device change per case: dev is the row before the change, tags and zone what
// it should become. A case with neither an error nor lines is a change that passes without telling
// anyone.
TEST(MayChangeMembership, Cases) {
  struct Case {
    std::string name;
    bool tech;
    db::Device dev;
    std::vector<std::string> tags;
    std::string zone;
    std::string want_err;  // empty: accepted
    std::vector<std::string> want_lines;
  };
  // The words up to the first colon come from the refusal error itself; the rest is the guard's
  // own text.
  const std::string kWebRefusal =
      "refused by policy: the grant g1 uses the tag web: putting a device into or out of it is the "
      "Admin's (decision 444)";
  // Several cases come in pairs that differ in one input. A rule-only tag gives a line for a Tech
  // and none for an Admin. An offered device is refused to a Tech and moved silently by an Admin,
  // because the alert goes by tags and not by device id. The zone gone is a loss when coming from
  // ext, but no change when coming from user, as neither of those two is shareable.
  std::vector<Case> cases = {
      {"admin adds a granted tag",
       false,
       Dev("d1", "endpoint", {}, "user"),
       {"web"},
       "user",
       "",
       {"user:u1 put d1 into the tag web, which the grant g1 uses"}},
      {"tech adds a granted tag",
       true,
       Dev("d1", "endpoint", {}, "user"),
       {"web"},
       "user",
       kWebRefusal,
       {}},
      {"tech adds a rule-only tag",
       true,
       Dev("d1", "endpoint", {}, "user"),
       {"ruled"},
       "user",
       "",
       {"Tech user:u1 put d1 into the tag ruled, which the rule r7 names"}},
      {"admin adds a rule-only tag",
       false,
       Dev("d1", "endpoint", {}, "user"),
       {"ruled"},
       "user",
       "",
       {}},
      {"tech removes an egress tag",
       true,
       Dev("d1", "endpoint", {"out"}, "user"),
       {},
       "user",
       "refused by policy: the egress scope of e1 uses the tag out: putting a device into or out "
       "of it is the Admin's (decision 444)",
       {}},
      {"admin removes an egress tag",
       false,
       Dev("d1", "endpoint", {"out", "x"}, "user"),
       {"x"},
       "user",
       "",
       {"user:u1 took d1 out of the tag out, which the egress scope of e1 uses"}},
      {"unused tags", true, Dev("d1", "endpoint", {"a"}, "user"), {"b"}, "user", "", {}},
      {"tech moves a device offered by id",
       true,
       Dev("dev_offered", "endpoint", {}, "user"),
       {},
       "ext",
       "refused by policy: the grant g1 serves dev_offered: moving it to another zone changes "
       "what the partner reaches, the Admin's (decision 444)",
       {}},
      {"admin moves a device offered by id",
       false,
       Dev("dev_offered", "endpoint", {}, "user"),
       {},
       "ext",
       "",
       {}},
      {"tech moves a device carrying a served tag",
       true,
       Dev("d1", "endpoint", {"web"}, "user"),
       {"web"},
       "ext",
       "refused by policy: d1 carries the tag web, which the grant g1 serves: moving it to "
       "another zone changes what the partner reaches, the Admin's (decision 444)",
       {}},
      {"tech moving to an empty zone counts as a move",
       true,
       Dev("d1", "endpoint", {"web"}, "user"),
       {"web"},
       "",
       "refused by policy: d1 carries the tag web, which the grant g1 serves: moving it to "
       "another zone changes what the partner reaches, the Admin's (decision 444)",
       {}},
      {"admin moves an endpoint into a shareable zone",
       false,
       Dev("d1", "endpoint", {"web", "zz"}, "user"),
       {"web", "zz"},
       "ext",
       "",
       {"user:u1 moved d1 from zone user to ext: the grant g1 now serves it (it carries the tag "
        "web; a tag grant serves shareable zones only, decision 447)"}},
      {"admin moves a mobile out of a shareable zone",
       false,
       Dev("d1", "mobile", {"web"}, "ext"),
       {"web"},
       "gone",
       "",
       {"user:u1 moved d1 from zone ext to gone: the grant g1 no longer serves it (it carries the "
        "tag web; a tag grant serves shareable zones only, decision 447)"}},
      {"a gateway's move gives no line",
       false,
       Dev("d1", "gateway", {"web"}, "user"),
       {"web"},
       "ext",
       "",
       {}},
      {"same shareability gives no line",
       false,
       Dev("d1", "endpoint", {"web"}, "user"),
       {"web"},
       "gone",
       "",
       {}},
  };
  // One index serves all cases; the guard takes it as const, so no case can affect the next.
  tagUses uses = FixedUses();
  for (const Case& c : cases) {
    auto got = mayChangeMembership(uses, "user:u1", c.tech, c.tags, c.zone, c.dev);
    if (!c.want_err.empty()) {
      EXPECT_EQ(Err(got), c.want_err) << c.name;
      // If the guard wrongly accepts, the comparison above has already failed, and this check
      // keeps error() from being read on a success.
      if (!got) {
        EXPECT_TRUE(Is(got.error(), kErrRefused)) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << Err(got);
    EXPECT_EQ(*got, c.want_lines) << c.name;
  }
}

TEST(ServedMoveAlerts, OneLineForManyServedTags) {
  tagUses u = FixedUses();
  u.shared["api"] = "the grant g2";
  u.served["api"] = true;
  // Both tags are served and api is given twice. The line names api because it sorts before web,
  // and there is no second line for web.
  auto lines = u.servedMoveAlerts("p", {"web", "api", "api"}, false, true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "p: the grant g2 now serves it (it carries the tag api; a tag grant serves shareable "
            "zones only, decision 447)");
}

TEST_F(MembershipTest, EnrolAndMint) {
  OrgID org = SeedOrg();
  SeedNewOrgZones(org);
  std::string g = SeedGrant(org, {.role = "grantor", .resources = R"({"groups":["web"]})"});
  SeedRule(org, {.id = "r1", .from_groups = "ruled"});
  db::JoinCode code;
  code.created_by = "user:u9";
  code.groups = {"web"};
  // This id is never seeded as a device: the guard works from the id and the code alone, without
  // looking for a row.
  const DeviceID fresh = ParsedDevice(NewID("dev"));
  struct Case {
    std::optional<VerbRole> role;
    std::vector<std::string> tags;
    std::string want;  // "ok:" + lines joined by "|", or the error
  };
  // The first case leaves the creator role unset and must be refused just as a Tech would be. In
  // the Admin case ruled gives no line, so web's line stands alone. A code without tags gives an
  // empty list, seen here as a bare "ok:".
  std::vector<Case> cases = {
      {std::nullopt,
       {"web"},
       "refused by policy: the grant " + g +
           " uses the tag web: putting a device into or out of it is the Admin's (decision 444)"},
      {VerbRole::kTech,
       {"ruled"},
       "ok:Tech a join code (user:u9) put " + fresh.Text() +
           " into the tag ruled, which the rule r1 names"},
      {VerbRole::kAdmin,
       {"web", "ruled"},
       "ok:a join code (user:u9) put " + fresh.Text() + " into the tag web, which the grant " + g +
           " uses"},
      {std::nullopt, {}, "ok:"},
  };
  for (const Case& c : cases) {
    code.creator_role = c.role;
    code.groups = c.tags;
    std::string got;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      auto lines = KORVEL_TRY(MembershipAtEnrol(ctx, tx, Clock(core), fresh, code));
      got = "ok:" + fmt::format("{}", fmt::join(lines, "|"));
      return Ok();
    });
    // A refusal ends the transaction with an error before got is set, so its text takes the place
    // of the lines.
    if (!st) got = st.error().text();
    EXPECT_EQ(got, c.want) << TextOrEmpty(c.role);
  }

  auto mint = [&](bool tech, std::vector<std::string> tags) {
    return core.DB->InOrg(ctx, org, [&](store::Tx& tx) {
      return mayMintMembership(ctx, tx, Clock(core), tech, tags);
    });
  };
  // ruled comes first but only a rule names it, so the check passes over it and the refusal names
  // web. On its own, ruled is accepted for a Tech below.
  EXPECT_EQ(Err(mint(true, {"ruled", "web"})),
            "refused by policy: the grant " + g +
                " uses the tag web: a code carrying it is the Admin's (decision 444)");
  EXPECT_EQ(Err(mint(false, {"web"})), "ok");
  EXPECT_EQ(Err(mint(true, {"ruled"})), "ok");
}

TEST_F(MembershipTest, ZoneServeAlerts) {
  OrgID org = SeedOrg();
  SeedNewOrgZones(org);
  std::string g = SeedGrant(org, {.role = "grantor", .resources = R"({"groups":["web"]})"});
  // The names run from a to d, so the order by name that zoneMembers promises can be checked.
  std::string ep = SeedDevice(org, "a-ep");
  std::string gw = SeedDevice(org, "b-gw", "gateway");
  std::string plain = SeedDevice(org, "c-plain");
  std::string other = SeedDevice(org, "d-other");
  // Of the four devices one should give a line. The gateway carries web but isn't a kind that gets
  // alerts, c-plain has no served tag, and d-other carries web but sits in another zone.
  PlaceDevice(ParsedDevice(ep), "user", "web");
  PlaceDevice(ParsedDevice(gw), "user", "web");
  PlaceDevice(ParsedDevice(plain), "user", "x");
  PlaceDevice(ParsedDevice(other), "infra", "web");
  std::vector<std::string> lines;
  std::vector<std::string> members;
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto in_zone = KORVEL_TRY(zoneMembers(ctx, tx, "user"));
    for (const db::Device& d : in_zone) members.push_back(d.name);
    // The zone's row isn't changed by the test: the old and new shareability are passed in, so the
    // caller decides what counts as before and after.
    lines = KORVEL_TRY(
        zoneServeAlerts(ctx, tx, Clock(core), "user:u1 changed zone user", false, in_zone, true));
    // True on both sides means nothing changed, so the same members give no lines.
    auto same = KORVEL_TRY(zoneServeAlerts(ctx, tx, Clock(core), "x", true, in_zone, true));
    EXPECT_TRUE(same.empty());
    return Ok();
  });
  ASSERT_TRUE(st) << Err(st);
  // The gateway is among the members: zoneMembers doesn't filter by kind, the alert step does.
  EXPECT_EQ(members, (std::vector<std::string>{"a-ep", "b-gw", "c-plain"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "user:u1 changed zone user (" + ep + "): the grant " + g +
                       " now serves it (it carries the tag web; a tag grant serves shareable "
                       "zones only, decision 447)"}));
}

TEST_F(MembershipTest, NotifyMembershipPaths) {
  OrgID org = SeedOrg();
  std::vector<std::string> one = {"line one", "line two"};

  // Neither a dry run nor an empty list of lines may send anything. Both come before the first
  // real notice, so the count below starts from zero.
  NotifyMembership(core, store::WithDryRun(ctx), org, one);
  NotifyMembership(core, ctx, org, {});
  EXPECT_TRUE(Notices().empty());

  NotifyMembership(core, ctx, org, one);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].kind, "tag-membership-change");
  // The lines travel as one message, joined by a semicolon and a space.
  EXPECT_EQ(Notices()[0].msg, "line one; line two");

  // Inside a shared transaction: only after its commit, none on rollback.
  size_t before = Notices().size();
  Status st = core.DB->Shared(ctx, org, [&](const Context& sctx) -> Status {
    NotifyMembership(core, sctx, org, one);
    // Checked while the transaction is still open, which is what shows that the notice waits for
    // the commit.
    EXPECT_EQ(Notices().size(), before);
    return Ok();
  });
  ASSERT_TRUE(st) << Err(st);
  EXPECT_EQ(Notices().size(), before + 1);
  st = core.DB->Shared(ctx, org, [&](const Context& sctx) -> Status {
    NotifyMembership(core, sctx, org, one);
    // Returning an error rolls the transaction back, and the queued notice must go with it,
    // leaving the count where the commit above put it.
    return Fail(Error::New("rolled back"));
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(Notices().size(), before + 1);
}

TEST_F(MembershipTest, OneNoticePerBatch) {
  OrgID org = SeedOrg();
  // A new ticket for each run, because the memory of sent tickets belongs to the process and a
  // fixed one could still be remembered from an earlier run.
  std::string ticket = NewID("stp");
  std::vector<std::thread> items;
  std::atomic<bool> go{false};
  // The threads spin on go until all five exist, so they reach the ticket check close together.
  // Which one wins is open, so the check below looks only at how the message ends.
  for (int i = 0; i < 5; ++i)
    items.emplace_back([&, i] {
      Context item = WithBatchItem(ctx, batchItem{ticket, i});
      while (!go.load()) std::this_thread::yield();
      NotifyMembership(core, item, org, {fmt::format("item {}", i)});
    });
  go = true;
  // All threads must have finished before the notices are counted, or a late second notice would
  // be missed.
  for (auto& t : items) t.join();
  auto got = Notices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(
      got[0].msg.ends_with("; (the first change of a batch: the audit log lists every item)"))
      << got[0].msg;

  // Past 600 s the ticket is forgotten and its batch notices again.
  Time start = Now();
  // Moves the clock instead of waiting. The limit is exclusive, so 601 s is past it while exactly
  // 600 s would still be held back.
  core.Now = [&] { return start + std::chrono::seconds(601); };
  NotifyMembership(core, WithBatchItem(ctx, batchItem{ticket, 6}), org, {"late"});
  EXPECT_EQ(Notices().size(), 2u);
}

TEST_F(MembershipTest, SwitchOffTechs) {
  OrgID org = SeedOrg();
  SeedTag(org, "on1", true);
  SeedTag(org, "on2", true);
  SeedTag(org, "off", false);
  // A value no sync would produce from these tags, so it shows whether the setting was rebuilt or
  // left alone.
  SetSetting(org, "tech_mintable", R"(["stale"])");
  // Each call runs in its own transaction, so the queries after it see what was committed.
  auto run = [&](std::vector<std::string> tags) {
    std::vector<std::string> off;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      off = KORVEL_TRY(SwitchOffTechs(ctx, tx, tags));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return off;
  };
  auto mintable = [&] {
    return Value(fmt::format(
        "SELECT value FROM org_settings WHERE org_id = '{}' AND key = 'tech_mintable'", org));
  };
  // Nothing to switch: nothing written, tech_mintable left alone.
  EXPECT_TRUE(run({"off", "unlisted"}).empty());
  EXPECT_EQ(mintable(), R"(["stale"])");

  // on1 is asked for twice and reported once; off already has the flag cleared and unlisted has no
  // row, so neither is reported.
  EXPECT_EQ(run({"on1", "off", "on1", "unlisted"}), (std::vector<std::string>{"on1"}));
  // Rebuilt from the flags that remain: on2 wasn't in the call and stays, and the stale entry is
  // gone.
  EXPECT_EQ(mintable(), R"(["on2"])");
  EXPECT_EQ(Value(fmt::format(
                "SELECT techs_may_apply FROM groups WHERE org_id = '{}' AND name = 'on1'", org)),
            "false");
}

TEST_F(MembershipTest, LockTagsHoldsOffADelete) {
  OrgID org = SeedOrg();
  SeedTag(org, "held");
  std::atomic<bool> deleted{false};
  // Declared outside the transaction because it can only be joined after it: the delete waits for
  // a lock that is held until the transaction ends, so a join inside would hang.
  std::thread deleter;
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The names include a repeat and a tag without a row; neither makes the lock fail.
    KORVEL_TRY(lockTags(ctx, tx, {"held", "unlisted", "held"}));
    // The delete needs a transaction of its own, since a transaction isn't blocked by locks it
    // holds itself.
    deleter = std::thread([&] {
      Status d = core.DB->InOrg(ctx, org, [&](store::Tx& tx2) -> Status {
        KORVEL_TRY(db::DeleteGroupRow(ctx, tx2, db::OrgAndName{org, "held"}));
        return Ok();
      });
      EXPECT_TRUE(d) << Err(d);
      deleted = true;
    });
    // The delete waits on the share lock: seen in pg_locks as not granted.
    EXPECT_TRUE(SomeoneBlocked());
    // Read only after the wait has been seen, so false here means the delete is held off and not
    // merely slow to start.
    EXPECT_FALSE(deleted.load());
    return Ok();
  });
  // The lock is gone once InOrg returns, so the delete can finish. The join comes before the
  // assertions because an early exit with the thread still joinable would end the whole process.
  deleter.join();
  ASSERT_TRUE(st) << Err(st);
  EXPECT_TRUE(deleted.load());
}

}  // namespace
}  // namespace korvel::core
