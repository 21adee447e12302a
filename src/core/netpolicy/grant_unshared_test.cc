/*
 * Runs the offer checks and the listing of unserved tag carriers against seeded orgs, zones,
 * devices and grants. Share and Admits load device rows through Rows and pass them to the check in
 * a second InOrg call, so a device has to be seeded and placed before either is called. The
 * listing test seeds one grant for each way of being reported or skipped, then compares entries
 * and findings. Messages are compared in full in most places, so a change of wording in the code
 * has to be made here too.
 */
#include "core/netpolicy/grant_unshared.h"

#include <gtest/gtest.h>

#include "base/grant_state.h"
#include "base/test_ids.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
using testing::Err;

class GrantUnsharedTest : public testing::PolicyRowsFixture {
 protected:
  // The device rows of the ids, as the grant engine hands them over.
  std::vector<db::Device> Rows(const std::string& org, const std::vector<std::string>& ids) {
    std::vector<db::Device> out;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      for (const std::string& id : ids)
        out.push_back(KORVEL_TRY(
            db::GetDevice(ctx, tx, db::OrgNamedDevice{tx.Org(), korvel::NamedDevice(id)})));
      return Ok();
    });
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can't be used in a function that
    // returns a value; after a failed read the vector comes back short.
    EXPECT_TRUE(st) << Err(st);
    return out;
  }
  Status Share(const std::string& org, const std::vector<std::string>& ids) {
    auto rows = Rows(org, ids);
    return core.DB->InOrg(ctx, org,
                          [&](store::Tx& tx) { return ZonesShareWithPartners(ctx, tx, rows); });
  }
  Status Admits(const std::string& org, const std::string& id) {
    auto rows = Rows(org, {id});
    // at(0) throws if Rows came back empty, where [0] would be undefined behaviour.
    return core.DB->InOrg(ctx, org,
                          [&](store::Tx& tx) { return ZoneAdmitsPartners(ctx, tx, rows.at(0)); });
  }
};

TEST_F(GrantUnsharedTest, OfferChecks) {
  OrgID org = SeedOrg();
  SeedNewOrgZones(org);
  std::string ext = SeedDevice(org, "ext");
  PlaceDevice(ParsedDevice(ext), "resource-external", "web");
  EXPECT_EQ(Err(Share(org.Text(), {ext})), "ok");

  std::string gw = SeedDevice(org, "gw", "gateway");
  std::string usr = SeedDevice(org, "usr");
  std::string techs = SeedDevice(org, "techs");
  // The gateway has the tag but an empty zone, so its note comes from its kind and names no zone.
  PlaceDevice(ParsedDevice(gw), "", "web");
  PlaceDevice(ParsedDevice(usr), "user", "web");
  PlaceDevice(ParsedDevice(techs), "infra", "web");
  // Every unserved device at once, in text order.
  std::vector<std::string> notes = {gw + " (gw, a gateway: in no zone)", usr + " (usr, zone user)"};
  // The notes start with seeded ids, so the expected pair is sorted just as the code sorts its
  // own; ext is served and must not appear.
  std::ranges::sort(notes);
  EXPECT_EQ(Err(Share(org.Text(), {ext, usr, gw})),
            "refused by policy: a tag offer serves only devices in a shareable zone (decision "
            "447), and these carry the tag outside one: " +
                notes[0] + ", " + notes[1] +
                ". Move them to a shareable zone (`korvel device set --zone`) or take the tag off "
                "(`korvel group remove`)");
  EXPECT_NE(Err(Share(org.Text(), {techs})), "ok");

  // By id: a techs-only zone or a zone the org lacks is refused; "user" is fine.
  EXPECT_EQ(Err(Admits(org.Text(), techs)),
            "refused by policy: device " + techs +
                " is in zone infra, which admits the org's techs only: it can't be offered to a "
                "partner");
  // The same device was refused as a tag carrier above: its zone isn't shareable, but it isn't
  // techs-only either, which is enough for an offer by id.
  EXPECT_EQ(Err(Admits(org.Text(), usr)), "ok");
  // Passes despite the empty zone, because the kind is checked before the zone is looked up.
  EXPECT_EQ(Err(Admits(org.Text(), gw)), "ok");
  std::string lost = SeedDevice(org, "lost");
  PlaceDevice(ParsedDevice(lost), "gone");
  EXPECT_EQ(Err(Admits(org.Text(), lost)),
            "refused by policy: device " + lost +
                "'s zone \"gone\" isn't one of the org's: it can't be offered to a partner");
}

TEST_F(GrantUnsharedTest, UnsharedMembersAndFindings) {
  OrgID org = SeedOrg();
  SeedNewOrgZones(org);
  std::string a = SeedDevice(org, "a-user");
  std::string b = SeedDevice(org, "b-gw", "gateway");
  std::string c = SeedDevice(org, "c-ext");
  std::string d = SeedDevice(org, "d-byid");
  PlaceDevice(ParsedDevice(a), "user", "web");
  // Carrying both tags puts the gateway in the entries of both grants below.
  PlaceDevice(ParsedDevice(b), "", "web,db");
  // The one carrier of "web" that the tag really serves, so it must be missing from the entry.
  PlaceDevice(ParsedDevice(c), "resource-external", "web");
  // Same zone and tag as a-user, but the first grant names this device by id, which keeps it out
  // of that grant's members.
  PlaceDevice(ParsedDevice(d), "user", "web");
  // The older grant gets the later id: entries must come by id.
  std::string g_web =
      SeedGrant(org, {.role = "grantor",
                      .resources = R"({"groups":["web"],"devices":[")" + d + R"("]})",
                      .age_s = 10});
  // An offered grant that isn't yet active counts as live and is expected in the result.
  std::string g_db = SeedGrant(org, {.role = "grantor",
                                     .resources = R"({"groups":["db"]})",
                                     .state = GrantState::kOffered,
                                     .age_s = 5});
  // The prefixes fix the order whatever ids were seeded: "a..." sorts before "z...", the reverse
  // of the order the grants were made in.
  Sql(fmt::format("UPDATE grants SET id = 'z' || id WHERE id = '{}'", g_web));
  Sql(fmt::format("UPDATE grants SET id = 'a' || id WHERE id = '{}'", g_db));
  g_web = "z" + g_web;
  g_db = "a" + g_db;
  // Skipped for its state; its tag would otherwise list a-user and the gateway again.
  SeedGrant(org, {.role = "grantor",
                  .resources = R"({"groups":["web"]})",
                  .state = GrantState::kRevoked,
                  .age_s = 4});
  // Skipped because the org receives this grant instead of giving it.
  SeedGrant(org, {.role = "grantee",
                  .resources = R"({"groups":["web"]})",
                  .age_s = 3,
                  .grantee_groups = "web"});
  // Names a-user, whose zone isn't shareable, but by id and with no tags, so it is skipped before
  // any device is looked at.
  SeedGrant(org, {.role = "grantor", .resources = R"({"devices":[")" + a + R"("]})", .age_s = 2});
  // Every carrier served (none here): no entry.
  SeedGrant(org, {.role = "grantor", .resources = R"({"groups":["nobody"]})", .age_s = 1});

  std::vector<GrantUnshared> got;
  std::vector<Finding> findings;
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    got = KORVEL_TRY(UnsharedTagMembers(ctx, tx, Clock(core)));
    findings = KORVEL_TRY(unsharedFindings(ctx, tx, org, Clock(core)));
    return Ok();
  });
  ASSERT_TRUE(st) << Err(st);
  std::map<std::string, std::vector<std::string>> want = {
      {g_web, {a + " (a-user, zone user isn't shareable)", b + " (b-gw, a gateway: in no zone)"}},
      {g_db, {b + " (b-gw, a gateway: in no zone)"}},
  };
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].grant, g_db);
  // An unexpected grant id makes want[e.grant] an empty list, which can't match, since an entry is
  // returned only when it has members.
  for (const GrantUnshared& e : got) {
    EXPECT_EQ(e.partner, "org_partner");
    EXPECT_EQ(e.members, want[e.grant]) << e.grant;
  }
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(json::Marshal(findings[0]),
            json::Marshal(Finding{
                "grant_members_unshared", "warning",
                "the grant " + got[0].grant +
                    " (to org_partner) serves a tag that these devices carry, but no longer serves "
                    "them (decision 447: a tag grant serves endpoints and mobiles in a shareable "
                    "zone only): " +
                    fmt::format("{}", fmt::join(got[0].members, ", ")),
                "move each endpoint to a shareable zone (korvel device set --zone "
                "resource-external --device <id> --org " +
                    org.Text() +
                    "), or take the tag off it (korvel group remove); an edge node is never shared",
                ""}));
  // Checked apart from the JSON: the expected Finding above leaves Subject unset, so the two texts
  // can be equal only if Subject isn't written.
  EXPECT_EQ(findings[0].Subject, "grant " + got[0].grant);
}

TEST_F(GrantUnsharedTest, BadResourcesStopTheList) {
  OrgID org = SeedOrg();
  // A number where a list of ids belongs: the grant has no tags, yet it still fails the call,
  // because decoding comes before the check for tags.
  std::string g = SeedGrant(org, {.role = "grantor", .resources = R"({"devices":7})"});
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(UnsharedTagMembers(ctx, tx, Clock(core)));
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("core: grant " + g + " resources: ")) << Err(st);
}

}  // namespace
}  // namespace korvel::core
