/*
 * Runs the zone checks and the zone and profile verbs against a real database and compares exact
 * refusal texts, rows, audit lines and notices. Each fixture test seeds its own org, acts through
 * a verb or an InOrg transaction, then reads the tables back by SQL. Many tests also take the
 * org's Gen before a step and compare it after, to tell changes that machines must see from those
 * they needn't. A refused step is often followed by its corrected form on the same org, so the
 * order of steps within a test matters.
 */
#include "core/netpolicy/zones.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/join_code_kind.h"
#include "base/test_ids.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/netpolicy/zones_verbs.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

// Adds short forms for requests and row reads, so that a whole zone or rule compares as one
// string.
class ZonesTest : public testing::PolicyRowsFixture {
 protected:
  // Both settings name zones seeded just before. The id is returned as text for the SQL helpers;
  // calls that want the typed id parse it again.
  std::string NewZonedOrg() {
    OrgID org = SeedOrg();
    SeedNewOrgZones(org);
    SetSetting(org, "default_zone", R"("user")");
    SetSetting(org, "default_nat_zone", R"("resource-internal")");
    return org.Text();
  }
  // Leaves the switches and the colour unset, so a test states just what it changes. The actor set
  // here is the one expected later in created_by and in notices.
  ZoneReq Req(const std::string& org, std::string name) {
    ZoneReq r{.org = ParsedOrg(org)};
    r.name = std::move(name);
    r.Actor = "user:u1";
    return r;
  }
  // Reads as takes_profiles, ping, techs_only, shareable, colour: a new org's user zone gives
  // "false,true,false,false,zone.user". A zone that doesn't exist reads as "<null>".
  std::string Zone(const std::string& org, std::string_view name) {
    return Value(fmt::format(
        "SELECT takes_profiles || ',' || ping || ',' || techs_only || ',' || shareable || ',' || "
        "colour FROM net_zones WHERE org_id = '{}' AND name = '{}'",
        org, name));
  }
  // The coalesce matters because joining a NULL created_by would make the whole string NULL, and
  // the rule would look missing.
  std::string Rule(const std::string& org, std::string_view id) {
    return Value(fmt::format(
        "SELECT source || ',' || coalesce(created_by, '') || ',' || ports || ',' || proto FROM "
        "firewall_rules WHERE org_id = '{}' AND id = '{}'",
        org, id));
  }
  Result<std::string> MemberZone(std::string_view org, std::string zone,
                                 std::vector<std::string> profiles,
                                 std::string key = "default_zone") {
    // The callback can answer just a Status, so the zone name leaves the transaction through this
    // captured variable.
    std::string out;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      out = KORVEL_TRY(memberZone(ctx, tx, zone, profiles, key));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }
};

// Covers both sides of the length limit (31 and 32 letters), the two reserved names, and a bad
// first letter, capital, underscore and empty name.
TEST(ValidZoneName, Cases) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"user", true},
      {std::string(31, 'a'), true},
      {std::string(32, 'a'), false},
      {"tech", false},
      {"default", false},
      {"a-1", true},
      {"1a", false},
      {"", false},
      {"Zone", false},
      {"a_b", false},
  };
  for (const Case& c : cases) {
    Status st = validZoneName(c.name);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!st) {
      // The refusal quotes the name as given, so even the empty one shows up in the text, as a
      // pair of quotes.
      EXPECT_EQ(st.error().text(),
                "refused by policy: zone name " + Quote(c.name) +
                    ": lower-case letters, digits and -, starting with a letter, at most 31; not "
                    "tech or default");
    }
  }
}

// Each case runs in a transaction of its own and expects either the resolved zone or the full
// refusal, which lets one table hold both outcomes.
TEST_F(ZonesTest, MemberZoneRules) {
  std::string org = NewZonedOrg();
  // The org's own profile is seeded here, while ssh has no row of the org and must be found in the
  // shipped catalog. The case naming both shows that the two sources are accepted together.
  Sql(fmt::format("INSERT INTO profiles (org_id, name, ports) VALUES ('{}', 'mine', '[1]')", org));
  struct Case {
    std::string zone;
    std::vector<std::string> profiles;
    std::string key;
    std::string want;
  } cases[] = {
      {"", {}, "default_zone", "user"},
      {"", {}, "default_nat_zone", "resource-internal"},
      {"tech",
       {},
       "default_zone",
       "refused by policy: zone \"tech\" is the tech tunnel's, never a member's"},
      {"nowhere", {}, "default_zone", "refused by policy: the org has no zone \"nowhere\""},
      {"user",
       {"ssh"},
       "default_zone",
       "refused by policy: zone \"user\" takes no profile ports: clear the profiles or choose a "
       "zone that takes them"},
      {"resource-internal",
       {"ssh", "nope"},
       "default_zone",
       "refused by policy: no port profile \"nope\" (the org's own or the shipped catalog)"},
      {"resource-internal", {"ssh", "mine"}, "default_zone", "resource-internal"},
      {"infra", {}, "default_zone", "infra"},  // techs-only zones take members
  };
  for (const Case& c : cases) {
    auto got = MemberZone(org, c.zone, c.profiles, c.key);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.zone;
  }
  // This org gets no settings from the test, so an empty request has nothing to fall back on.
  OrgID bare = SeedOrg();
  EXPECT_EQ(Err(MemberZone(bare, "", {})),
            "refused by policy: name a zone: the org has no default_zone setting");
}

// Checks the two validators that don't deal with members: a rule's target zone and the value of a
// default zone setting.
TEST_F(ZonesTest, RuleZoneAndDefaultZone) {
  std::string org = NewZonedOrg();
  // Gives every call a fresh transaction on the org, so that no call depends on the locks or
  // outcome of the one before.
  auto run = [&](auto fn) { return core.DB->InOrg(ctx, org, fn); };
  EXPECT_EQ(Err(run([&](store::Tx& tx) { return ruleZone(ctx, tx, ""); })), "ok");
  EXPECT_EQ(Err(run([&](store::Tx& tx) { return ruleZone(ctx, tx, "infra"); })), "ok");
  // ruleZone has no special case for tech. The name fails here because the org has no such row,
  // hence a different text from memberZone's.
  EXPECT_EQ(Err(run([&](store::Tx& tx) { return ruleZone(ctx, tx, "tech"); })),
            "refused by policy: the org has no zone \"tech\"");
  struct Case {
    std::string value, want;
  } cases[] = {
      {R"("infra")", R"(ok:"infra")"},
      {R"("gone")", "refused by policy: the org has no zone \"gone\""},
      {R"("")", "refused by policy: a default zone is a zone's name, as a JSON string"},
      {"3", "refused by policy: a default zone is a zone's name, as a JSON string"},
  };
  // The empty JSON string decodes to an empty name and the number 3 doesn't decode to a string;
  // both end in the same refusal.
  for (const Case& c : cases) {
    std::string got;
    Status st = run([&](store::Tx& tx) -> Status {
      // The prefix tells a success from a refusal and shows that the value comes back with its
      // JSON quotes: "infra" in gives ok:"infra" out.
      got = "ok:" + KORVEL_TRY(checkDefaultZone(ctx, tx, c.value));
      return Ok();
    });
    EXPECT_EQ(st ? got : Err(st), c.want) << c.value;
  }
}

// Goes from a zone with no switches to ones that need base rules, checking at each step what was
// written and what was refused.
TEST_F(ZonesTest, AddZone) {
  std::string org = NewZonedOrg();
  // Clears the org's rules so that the base rules are known to be missing when ping is turned on
  // further down.
  Sql(fmt::format("DELETE FROM firewall_rules WHERE org_id = '{}'", org));
  int64_t gen = Gen(ParsedOrg(org));

  ZoneReq plain = Req(org, "plain");
  plain.colour = "zone.user";
  ASSERT_EQ(Err(AddZone(core, ctx, plain)), "ok");
  EXPECT_EQ(Zone(org, "plain"), "false,false,false,false,zone.user");
  EXPECT_EQ(LastAudit(ParsedOrg(org)),
            R"(fwzone.add {"org": ")" + org + R"(", "name": "plain", "colour": "zone.user"})");
  // An empty zone with every switch off changes nothing for machines, so the generation stays put.
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);
  // The same request a second time meets the existing name and is a conflict, not a policy
  // refusal.
  EXPECT_TRUE(Is(AddZone(core, ctx, plain).error(), kErrConflict));

  // Refused before any read: an org that doesn't exist isn't noticed.
  ZoneReq no_colour = Req("org_missing", "nocolour");
  EXPECT_EQ(Err(AddZone(core, ctx, no_colour)),
            "refused by policy: a zone needs a colour (a brand token name such as "
            "zone.resourceInternal)");
  ZoneReq bad_colour = Req(org, "badcolour");
  bad_colour.colour = "#ff0000";
  EXPECT_EQ(Err(AddZone(core, ctx, bad_colour)),
            "refused by policy: colour \"#ff0000\": a brand token name such as zone.user or "
            "zone.resourceInternal");

  ZoneReq techs = Req(org, "techs");
  techs.colour = "zone.infra";
  techs.techs_only = true;
  techs.ping = true;
  EXPECT_EQ(Err(AddZone(core, ctx, techs)),
            "refused by policy: a techs-only zone admits nothing but the org's techs: no ping, no "
            "profile ports, no partners");
  // Ping goes back to not given, after which the same techs-only request passes.
  techs.ping.reset();
  ASSERT_EQ(Err(AddZone(core, ctx, techs)), "ok");
  EXPECT_EQ(Zone(org, "techs"), "false,false,true,false,zone.infra");

  // Ping on brings back the missing base rule, zone-governed, by the actor.
  ZoneReq pinged = Req(org, "pinged");
  pinged.colour = "zone.user";
  pinged.ping = true;
  ASSERT_EQ(Err(AddZone(core, ctx, pinged)), "ok");
  EXPECT_EQ(Rule(org, "default-icmp"), "zone:ping,user:u1,any,icmp");
  // Each switch restores its own rule: ping was turned on but profiles weren't, so this one stays
  // missing.
  EXPECT_EQ(Rule(org, "default-profiles"), "<null>");

  // An org's own edit of the base rule must go first.
  SeedRule(ParsedOrg(org), {.id = "default-profiles", .source = "admin"});
  ZoneReq ported = Req(org, "ported");
  ported.colour = "zone.user";
  ported.takes_profiles = true;
  EXPECT_EQ(Err(AddZone(core, ctx, ported)),
            "refused by policy: rule default-profiles is the org's own edit of a base rule: remove "
            "it before a zone turns profiles on");
  // The refusal leaves no zone row behind.
  EXPECT_EQ(Zone(org, "ported"), "<null>");
}

// Follows takes_profiles being turned off under members that use it, then the changes that must
// not move the generation.
TEST_F(ZonesTest, SetZoneProfilesAndBump) {
  std::string org = NewZonedOrg();
  std::string dev = SeedDevice(ParsedOrg(org), "pc");
  PlaceDevice(ParsedDevice(dev), "resource-internal", "", "ssh");
  // Live join codes count as members too: the device with ssh and this code with rdp make the 2 in
  // the refusal below.
  SeedCode(ParsedOrg(org), JoinCodeKind::kFleet, "resource-internal", "", "rdp");
  int64_t gen = Gen(ParsedOrg(org));

  ZoneReq off = Req(org, "resource-internal");
  off.takes_profiles = false;
  EXPECT_EQ(Err(SetZone(core, ctx, off)),
            "refused by policy: 2 member(s) of zone resource-internal carry profiles: the zone "
            "can't take ports while they do (clear them, or pass --clear_profiles)");
  // A refused change must leave the generation alone.
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);
  // Same request with clearing allowed; the 2 members that blocked it are now the 2 reported as
  // cleared.
  off.clear_profiles = true;
  auto res = SetZone(core, ctx, off);
  ASSERT_TRUE(res) << Err(res);
  EXPECT_EQ(res->profiles_cleared, 2);
  EXPECT_EQ(json::Marshal(*res), R"({"profiles_cleared":2})");
  // A setting given as false is part of the detail; one not given isn't.
  EXPECT_EQ(json::Marshal(off),
            R"({"org":")" + org +
                R"(","name":"resource-internal","takes_profiles":false,"clear_profiles":true})");
  // An empty array, not NULL: the profiles are gone but the device remains.
  EXPECT_EQ(Value(fmt::format("SELECT profiles FROM devices WHERE id = '{}'", dev)), "{}");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);

  // A colour alone is written and audited, but machines don't see it.
  gen = Gen(ParsedOrg(org));
  int64_t lines = AuditLines(ParsedOrg(org));
  ZoneReq colour = Req(org, "user");
  colour.colour = "zone.other";
  res = SetZone(core, ctx, colour);
  ASSERT_TRUE(res) << Err(res);
  // With nothing cleared, the count is left out of the answer altogether and isn't written as 0.
  EXPECT_EQ(json::Marshal(*res), "{}");
  EXPECT_EQ(Zone(org, "user"), "false,true,false,false,zone.other");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines + 1);
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);

  // Renaming to its own name renames nothing and doesn't bump.
  ZoneReq same = Req(org, "user");
  same.rename = "user";
  ASSERT_TRUE(SetZone(core, ctx, same));
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);

  // A missing zone is "not found" here, whereas memberZone and ruleZone refuse it as policy.
  ZoneReq missing = Req(org, "gone");
  missing.colour = "zone.user";
  auto nf = SetZone(core, ctx, missing);
  ASSERT_FALSE(nf);
  EXPECT_TRUE(Is(nf.error(), kErrNotFound));
  EXPECT_EQ(nf.error().text(), "not found: zone gone");
}

// Puts the zone name in every kind of row this test reads back, renames the zone once, and checks
// which rows follow and which keep the old name.
TEST_F(ZonesTest, RenameZoneEverywhere) {
  std::string org = NewZonedOrg();
  std::string ep = SeedDevice(ParsedOrg(org), "ep");
  // The gateway and the infra code below carry the name "user" too, but the rename must pass them
  // by. They are the counter-examples to the endpoint and the device code.
  std::string gw = SeedDevice(ParsedOrg(org), "gw", "gateway");
  PlaceDevice(ParsedDevice(ep), "user");
  PlaceDevice(ParsedDevice(gw), "user");
  std::string code = SeedCode(ParsedOrg(org), JoinCodeKind::kDevice, "user");
  std::string infra = SeedCode(ParsedOrg(org), JoinCodeKind::kInfra, "user");
  SeedRule(ParsedOrg(org), {.id = "to-user", .to_zone = "user"});
  std::string nat = SeedNat(ParsedOrg(org), SeedSite(ParsedOrg(org), "hq"), "user", "10.99.0.1");
  Sql(fmt::format(
      "INSERT INTO reservations (org_id, hostname, v4_addr, zone, created_by) VALUES ('{}', "
      "'box', '100.64.0.9', 'user', 'user:u1')",
      org));
  // Taken after the seeding, so the later rise can't come from the seed steps.
  int64_t gen = Gen(ParsedOrg(org));

  ZoneReq taken = Req(org, "user");
  taken.rename = "infra";
  auto conflict = SetZone(core, ctx, taken);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), kErrConflict));
  EXPECT_EQ(conflict.error().text(), "conflict: zone infra exists");

  ZoneReq bad = Req(org, "user");
  bad.rename = "default";
  // A new name goes through the same name rule as a new zone, so a reserved one is refused.
  EXPECT_TRUE(Is(SetZone(core, ctx, bad).error(), kErrRefused));

  ZoneReq rn = Req(org, "user");
  rn.rename = "people";
  ASSERT_EQ(Err(SetZone(core, ctx, rn)), "ok");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(Zone(org, "user"), "<null>");
  EXPECT_EQ(Zone(org, "people"), "false,true,false,false,zone.user");
  EXPECT_EQ(Value(fmt::format("SELECT zone FROM devices WHERE id = '{}'", ep)), "people");
  // The gateway still reads "user" although that zone no longer exists.
  EXPECT_EQ(Value(fmt::format("SELECT zone FROM devices WHERE id = '{}'", gw)), "user");
  EXPECT_EQ(Value(fmt::format("SELECT zone FROM join_codes WHERE hash = '\\x{}'", code)), "people");
  EXPECT_EQ(Value(fmt::format("SELECT zone FROM join_codes WHERE hash = '\\x{}'", infra)), "user");
  EXPECT_EQ(Value(fmt::format(
                "SELECT to_zone FROM firewall_rules WHERE org_id = '{}' AND id = 'to-user'", org)),
            "people");
  EXPECT_EQ(Value(fmt::format("SELECT zone FROM nat_mappings WHERE id = '{}'", nat)), "people");
  EXPECT_EQ(Value(fmt::format("SELECT zone FROM reservations WHERE org_id = '{}'", org)), "people");
  // The default setting has to follow as well, or the next member without a zone would be refused
  // for naming a zone the org no longer has. It stays a JSON string, quotes included.
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT value FROM org_settings WHERE org_id = '{}' AND key = 'default_zone'", org)),
      R"("people")");
  // The audit line is filed under the name the zone had before the rename.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "subject"), "user");
}

// A tag grant starts to serve a device when the device's zone becomes shareable, and that change
// must be announced.
TEST_F(ZonesTest, ShareableZoneNotice) {
  std::string org = NewZonedOrg();
  std::string g =
      SeedGrant(ParsedOrg(org), {.role = "grantor", .resources = R"({"groups":["web"]})"});
  std::string ep = SeedDevice(ParsedOrg(org), "ep");
  std::string gw = SeedDevice(ParsedOrg(org), "gw", "gateway");
  // Both devices sit in the zone with the tag web, yet the single notice below names the endpoint
  // and not the gateway.
  PlaceDevice(ParsedDevice(ep), "resource-internal", "web");
  PlaceDevice(ParsedDevice(gw), "resource-internal", "web");
  ZoneReq share = Req(org, "resource-internal");
  // The zone starts with shareable off, so this is a real change for the grant on the tag.
  share.shareable = true;
  ASSERT_TRUE(SetZone(core, ctx, share));
  auto got = Notices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "tag-membership-change");
  EXPECT_EQ(got[0].msg, "user:u1 changed zone resource-internal (" + ep + "): the grant " + g +
                            " now serves it (it carries the tag web; a tag grant serves "
                            "shareable zones only, decision 447)");
  // A dry run changes nothing visible and tells nobody.
  share.shareable = false;
  ASSERT_TRUE(SetZone(core, store::WithDryRun(ctx), share));
  EXPECT_EQ(Notices().size(), 1u);
}

// Takes a removal through its guards in turn: a zone in use as a default, an empty one, then one
// with members that need a place to go.
TEST_F(ZonesTest, RemoveZone) {
  std::string org = NewZonedOrg();
  EXPECT_EQ(Err(RemoveZone(core, ctx, ParsedOrg(org), "resource-internal", "", "user:u1")),
            "refused by policy: zone resource-internal is the org's default_nat_zone: set another "
            "first (org set)");

  // Only a forgotten device: empty, no move-to, no bump.
  SeedZone(ParsedOrg(org), "old", false, false, false, false);
  // Placed in the zone but then marked forgotten, so it must not count as a member that has to be
  // moved.
  std::string forgotten = SeedDevice(ParsedOrg(org), "f");
  PlaceDevice(ParsedDevice(forgotten), "old");
  Sql(fmt::format("UPDATE devices SET status = 'forgotten' WHERE id = '{}'", forgotten));
  int64_t gen = Gen(ParsedOrg(org));
  ASSERT_EQ(Err(RemoveZone(core, ctx, ParsedOrg(org), "old", "", "user:u1")), "ok");
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(LastAudit(ParsedOrg(org)), R"(fwzone.remove {"move_to": ""})");
  // The forgotten device isn't rewritten and keeps the name of the removed zone.
  EXPECT_EQ(Value(fmt::format("SELECT zone FROM devices WHERE id = '{}'", forgotten)), "old");

  // This zone takes profiles, which lets its device carry ssh; the move to infra fails on that
  // later.
  SeedZone(ParsedOrg(org), "busy", true, true, false, false);
  std::string ep = SeedDevice(ParsedOrg(org), "ep");
  PlaceDevice(ParsedDevice(ep), "busy", "", "ssh");
  SeedRule(ParsedOrg(org), {.id = "to-busy", .to_zone = "busy"});
  EXPECT_EQ(Err(RemoveZone(core, ctx, ParsedOrg(org), "busy", "", "user:u1")),
            "refused by policy: zone busy holds 1 device(s), 0 NAT resource(s), 0 live join "
            "code(s), 1 rule(s) and 0 reservation(s): name the zone they move to (--move-to)");
  // Moving members into the zone being removed would leave them without one, so the target must
  // differ.
  EXPECT_EQ(Err(RemoveZone(core, ctx, ParsedOrg(org), "busy", "busy", "user:u1")),
            "refused by policy: --move-to names the zone being removed");
  EXPECT_EQ(Err(RemoveZone(core, ctx, ParsedOrg(org), "busy", "nowhere", "user:u1")),
            "not found: zone nowhere");
  EXPECT_EQ(Err(RemoveZone(core, ctx, ParsedOrg(org), "busy", "infra", "user:u1")),
            "refused by policy: 1 member(s) carry profiles and zone infra takes none: move them "
            "yourself first");
  // Once the profiles are cleared by hand, the same removal goes through. The doubled braces come
  // out of the formatter as an empty array literal.
  Sql(fmt::format("UPDATE devices SET profiles = '{{}}' WHERE id = '{}'", ep));
  // Techs-only targets take members.
  ASSERT_EQ(Err(RemoveZone(core, ctx, ParsedOrg(org), "busy", "infra", "user:u1")), "ok");
  // Still compared with the value from before "old" was removed, which that removal was shown not
  // to change.
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(Value(fmt::format("SELECT zone FROM devices WHERE id = '{}'", ep)), "infra");
  // Rules that aim at the zone move with its devices.
  EXPECT_EQ(Value(fmt::format(
                "SELECT to_zone FROM firewall_rules WHERE org_id = '{}' AND id = 'to-busy'", org)),
            "infra");
  EXPECT_EQ(Zone(org, "busy"), "<null>");
}

// Covers a profile of the org that overrides the catalog (ssh), one that is just the org's (own)
// and one that is just the catalog's (rdp), since showing and removing differ between them.
TEST_F(ZonesTest, Profiles) {
  std::string org = NewZonedOrg();
  Sql(fmt::format(
      "INSERT INTO profiles (org_id, name, ports) VALUES ('{0}', 'ssh', '[2222]'), ('{0}', "
      "'own', '[7]')",
      org));
  std::string dev = SeedDevice(ParsedOrg(org), "pc");
  PlaceDevice(ParsedDevice(dev), "resource-internal", "", "ssh,own");
  SeedCode(ParsedOrg(org), JoinCodeKind::kFleet, "resource-internal", "", "own");
  std::string nat = SeedNat(ParsedOrg(org), SeedSite(ParsedOrg(org), "hq"), "resource-internal",
                            "10.99.0.2", "ssh");

  auto show = ShowProfile(core, ctx, ParsedOrg(org), "ssh");
  ASSERT_TRUE(show) << Err(show);
  // Port 2222 comes from the org's row and not from the catalog. The join code count is 0 because
  // the seeded code carries "own", not "ssh".
  EXPECT_EQ(
      json::Marshal(*show),
      R"({"name":"ssh","ports":[2222],"source":"org","overrides_catalog":true,"used_by":{"devices":[{"id":")" +
          dev + R"(","name":"pc","zone":"resource-internal","status":"active"}],"nat":[{"id":")" +
          nat + R"(","name":null,"site":"hq"}],"join_codes":0,"reservations":0}})");
  auto cat = ShowProfile(core, ctx, ParsedOrg(org), "rdp");
  ASSERT_TRUE(cat) << Err(cat);
  EXPECT_EQ(cat->source, "catalog");
  EXPECT_FALSE(cat->overrides_catalog);
  EXPECT_TRUE(Is(ShowProfile(core, ctx, ParsedOrg(org), "nope").error(), kErrNotFound));

  // The 2 are the device and the fleet code; the NAT resource carries ssh and doesn't count.
  EXPECT_EQ(Err(RemoveProfile(core, ctx, ParsedOrg(org), "own", "user:u1")),
            "refused by policy: profile own is in use by 2 member(s): take it off them first");
  EXPECT_EQ(Err(RemoveProfile(core, ctx, ParsedOrg(org), "rdp", "user:u1")),
            "refused by policy: rdp is the shipped catalog's: the org can override it (profile "
            "set), not remove it");
  auto nf = RemoveProfile(core, ctx, ParsedOrg(org), "nope", "user:u1");
  EXPECT_EQ(Err(nf), "not found: profile nope");
  // An override goes even while members carry the name: they fall back to
  // the catalog's ports.
  int64_t gen = Gen(ParsedOrg(org));
  ASSERT_EQ(Err(RemoveProfile(core, ctx, ParsedOrg(org), "ssh", "user:u1")), "ok");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject"), "profile.remove ssh");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(Count(fmt::format("FROM profiles WHERE org_id = '{}' AND name = 'ssh'", org)), 0);
}

// Shows that the locks memberZone takes last until the transaction ends, using a second thread
// that tries to remove the profile meanwhile.
TEST_F(ZonesTest, MemberZoneHoldsOffAProfileRemoval) {
  std::string org = NewZonedOrg();
  Sql(fmt::format("INSERT INTO profiles (org_id, name, ports) VALUES ('{}', 'own', '[7]')", org));
  // Read in the transaction while the other thread may be writing it, hence atomic. The plain
  // Status is read after the join.
  std::atomic<bool> removed{false};
  Status removal;
  std::thread remover;
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(memberZone(ctx, tx, "resource-internal", {"own", "ssh"}, "default_zone"));
    // Started after memberZone has taken its locks, so the removal can't get in first.
    remover = std::thread([&] {
      removal = RemoveProfile(core, ctx, ParsedOrg(org), "own", "user:u1");
      removed = true;
    });
    // Waits until the database reports an ungranted lock, so the next check looks at a removal
    // that is really waiting and not at a thread that hasn't started.
    EXPECT_TRUE(SomeoneBlocked());
    EXPECT_FALSE(removed.load());
    return Ok();
  });
  // Must come after InOrg returns: joining inside the transaction would wait for a removal that is
  // itself waiting for that transaction.
  remover.join();
  ASSERT_TRUE(st) << Err(st);
  // The transaction wrote no member carrying the profile, so once unblocked the removal finds
  // nothing in its way.
  EXPECT_EQ(Err(removal), "ok");
}

// With a bridged v0 row in place, all three zone verbs must give the same refusal, whatever else
// is true of the request.
TEST_F(ZonesTest, PredecessorGuardComesFirst) {
  std::string org = NewZonedOrg();
  Sql(fmt::format(
      "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, "
      "catalogs, state) VALUES ('{}', 'old', 'sha', now(), 'tag', '{{}}', '{{}}', '{{}}', "
      "'bridged')",
      org));
  // The refusals differ in the verb alone, spelled as in the audit lines.
  auto refusal = [](std::string_view verb) {
    return fmt::format(
        "refused by policy: {} isn't possible while the v0 write-back is on (v0 has no shape for "
        "it): it waits for the new CA (O5)",
        verb);
  };
  // Valid in every other way, so the guard is the one reason left to refuse it.
  ZoneReq add = Req(org, "newzone");
  add.colour = "zone.user";
  EXPECT_EQ(Err(AddZone(core, ctx, add)), refusal("fwzone.add"));
  // Before any read: a zone that doesn't exist still meets the guard.
  ZoneReq set = Req(org, "missing");
  set.colour = "zone.user";
  EXPECT_EQ(Err(SetZone(core, ctx, set)), refusal("fwzone.set"));
  // Without the guard a missing zone would be the complaint; getting the refusal shows which check
  // runs first.
  EXPECT_EQ(Err(RemoveZone(core, ctx, ParsedOrg(org), "missing", "", "user:u1")),
            refusal("fwzone.remove"));
}

}  // namespace
}  // namespace korvel::core
