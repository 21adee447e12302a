/*
 * Runs ReservationRenders on a seeded database with the korvel profile, and renderedRules on
 * hand-made values. Migrated gives an org four inbound rules with different conditions, so the
 * JSON of a reservation shows which zone, tags and profiles were used for it. Reserve goes through
 * AddReservation, while Claim writes the row directly, which lets a test name a device that
 * doesn't exist.
 */
#include "core/netpolicy/reservations_render.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/netpolicy/reservations.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "render/dadaze/model.h"
#include "render/profile/korvel.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace rdz = render::dadaze;
using testing::Err;

class ReservationRenderTest : public testing::PolicyRowsFixture {
 protected:
  void SetUp() override {
    PolicyRowsFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // looked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = render::profile::Korvel();
    ASSERT_TRUE(p) << Err(p);
    // Without a profile ReservationRenders fails at once.
    core.Render = std::make_shared<const render::profile::KorvelProfile>(std::move(*p));
  }
  void Reserve(const std::string& org, std::string_view host, std::string_view v4,
               std::string_view zone, std::vector<std::string> groups,
               std::vector<std::string> profiles) {
    auto r = AddReservation(core, ctx, ParsedOrg(org), host, *IPAddr::Parse(v4), zone, groups,
                            profiles, "user:u1");
    ASSERT_TRUE(r) << Err(r);
  }
  // Leaves the lease alone: the render takes its addresses from the reservation and device rows.
  void Claim(const std::string& org, std::string_view v4, std::string_view device) {
    Sql(fmt::format(
        "UPDATE reservations SET claimed_by = '{}', claimed_at = now() WHERE org_id = '{}' AND "
        "v4_addr = '{}'",
        device, org, v4));
  }
  std::string Migrated() {
    OrgID org = SeedOrg("100.64.0.0/24");
    SeedNewOrgZones(org);
    for (const char* t : {"db", "ops", "web-tag", "a"}) SeedTag(org, t);
    // Two ports in one profile: where "web" applies, r2-web renders as one rule for 80 and one for
    // 443.
    Sql(fmt::format("INSERT INTO profiles (org_id, name, ports) VALUES ('{}', 'web', '[80,443]')",
                    org));
    // The org's inbound rules, read by id: SSH for admins, the zone's
    // profiles, one from a partner CA (no partner here: nothing renders)
    // and the database port to the db tag.
    Sql(fmt::format(
        "INSERT INTO firewall_rules (org_id, id, direction, ports, proto, from_ca, from_groups, "
        "to_selector, source) VALUES "
        "('{0}', 'r1-ssh', 'inbound', '22', 'tcp', 'own', '{{admins}}', NULL, 'admin'), "
        "('{0}', 'r2-web', 'inbound', 'profiles', 'any', 'own', '{{}}', NULL, 'admin'), "
        "('{0}', 'r3-partner', 'inbound', 'any', 'any', '{1}', '{{}}', NULL, 'admin'), "
        "('{0}', 'r4-db', 'inbound', '5432', 'tcp', 'own', '{{}}', '{{\"groups\":[\"db\"]}}', "
        "'admin')",
        org, std::string(64, 'c')));
    return org.Text();
  }
};

TEST_F(ReservationRenderTest, RendersEachReservationAndTheMembers) {
  std::string org = Migrated();
  Reserve(org, "open1", "100.64.0.9", "resource-internal", {"db"}, {"web"});
  Reserve(org, "claimed", "100.64.0.10", "user", {"a"}, {});
  Reserve(org, "ghost", "100.64.0.11", "user", {"ops"}, {});
  std::string claimant = SeedDevice(ParsedOrg(org), "claimant", "endpoint", "100.64.0.50");
  PlaceDevice(ParsedDevice(claimant), "resource-internal", "web-tag", "web");
  Claim(org, "100.64.0.10", claimant);
  // No device has this id, so the claim can't lend a zone, tags or profiles.
  Claim(org, "100.64.0.11", "dev_gone");
  std::string active = SeedDevice(ParsedOrg(org), "active", "endpoint", "100.64.0.100");
  // The members are expected to list this device under db and ops only, not under its third tag.
  PlaceDevice(ParsedDevice(active), "user", "db,ops,korvel:partner-picks");
  std::string dormant = SeedDevice(ParsedOrg(org), "dormant", "endpoint", "100.64.0.102");
  PlaceDevice(ParsedDevice(dormant), "user", "ops");
  Sql(fmt::format("UPDATE devices SET status = 'dormant' WHERE id = '{}'", dormant));
  std::string suspended = SeedDevice(ParsedOrg(org), "suspended", "endpoint", "100.64.0.101");
  PlaceDevice(ParsedDevice(suspended), "user", "db");
  Sql(fmt::format("UPDATE devices SET status = 'suspended' WHERE id = '{}'", suspended));
  // Has the db tag but no IPv4 address that could be listed.
  std::string nov4 = SeedDevice(ParsedOrg(org), "nov4");
  PlaceDevice(ParsedDevice(nov4), "user", "db");

  auto r = ReservationRenders(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(r) << Err(r);
  ASSERT_TRUE(r->v4_prefix);
  EXPECT_EQ(r->v4_prefix->String(), "100.64.0.0/24");
  ASSERT_EQ(r->reservations.size(), 3u);
  const std::string outbound = R"("outbound":[{"port":"any","proto":"any","host":"any"}])";
  // Port 22 comes from r1-ssh, 80 and 443 from the web profile, 5432 from the db tag; r3-partner
  // adds nothing. Comparing the text also fixes the order of the rules and that these ports are
  // numbers.
  EXPECT_EQ(json::Marshal(r->reservations[0]),
            R"({"hostname":"open1","v4":"100.64.0.9","state":"open","zone":"resource-internal",)"
            R"("groups":["db"],"profiles":["web"],"inbound":[)"
            R"({"port":22,"proto":"tcp","groups":["admins"]},{"port":80,"proto":"any"},)"
            R"({"port":443,"proto":"any"},{"port":5432,"proto":"tcp"}],)" +
                outbound + "}");
  // Claimed by a device that exists: the device's zone, tags and profiles.
  EXPECT_EQ(json::Marshal(r->reservations[1]),
            R"({"hostname":"claimed","v4":"100.64.0.10","state":"claimed",)"
            R"("zone":"resource-internal","groups":["web-tag"],"profiles":["web"],"inbound":[)"
            R"({"port":22,"proto":"tcp","groups":["admins"]},{"port":80,"proto":"any"},)"
            R"({"port":443,"proto":"any"}],)" +
                outbound + "}");
  // Claimed by a device that is gone: the reservation's own.
  EXPECT_EQ(json::Marshal(r->reservations[2]),
            R"({"hostname":"ghost","v4":"100.64.0.11","state":"claimed","zone":"user",)"
            R"("groups":["ops"],"profiles":[],"inbound":[)"
            R"({"port":22,"proto":"tcp","groups":["admins"]}],)" +
                outbound + "}");
  EXPECT_EQ(json::Marshal(r->members),
            R"({"db":["100.64.0.9","100.64.0.100"],"ops":["100.64.0.11","100.64.0.100",)"
            R"("100.64.0.102"],"web-tag":["100.64.0.10"]})");
}

// Devices give members even where the org has no reservation.
TEST_F(ReservationRenderTest, NoReservations) {
  std::string org = Migrated();
  std::string dev = SeedDevice(ParsedOrg(org), "d", "endpoint", "100.64.0.7");
  PlaceDevice(ParsedDevice(dev), "user", "db");
  auto r = ReservationRenders(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(json::Marshal(*r),
            R"({"v4_prefix":"100.64.0.0/24","reservations":[],"members":{"db":["100.64.0.7"]}})");

  // An org seeded without a range or rules gives an empty answer, not an error.
  auto bare = ReservationRenders(core, ctx, SeedOrg());
  ASSERT_TRUE(bare) << Err(bare);
  EXPECT_EQ(json::Marshal(*bare), R"({"v4_prefix":null,"reservations":[],"members":{}})");
}

// An empty proto stays in the JSON, while empty groups, host, local_cidr and partner are left out.
// A number as proto counts as no text and gives "", but a number inside groups is an error.
TEST(RenderedRules, Cases) {
  struct Case {
    rdz::List in;
    std::string want;  // the JSON, or the error
  } cases[] = {
      {{}, "[]"},
      {{rdz::M{}}, R"([{"port":null,"proto":""}])"},
      {{rdz::M{{"port", "any"}, {"proto", "udp"}, {"ca_sha", "own"}, {"extra", 1}}},
       R"([{"port":"any","proto":"udp"}])"},
      {{rdz::M{{"port", 53}, {"ca_sha", "abc"}, {"host", "any"}, {"proto", 7}}},
       R"([{"port":53,"proto":"","host":"any","partner":"abc"}])"},
      {{rdz::M{{"port", "1-9"}, {"groups", rdz::List{"a", "b"}}}},
       R"([{"port":"1-9","proto":"","groups":["a","b"]}])"},
      {{rdz::M{{"port", 5432}, {"proto", "tcp"}, {"local_cidr", "10.9.0.0/24"}}},
       R"([{"port":5432,"proto":"tcp","local_cidr":"10.9.0.0/24"}])"},
      {{rdz::M{}, "text"}, "a rendered rule of type string"},
      {{rdz::M{{"groups", "a"}}}, "rendered groups of type string"},
      {{rdz::M{{"groups", rdz::List{"a", 1}}}}, "a rendered group of type int64"},
  };
  for (const Case& tc : cases) {
    auto r = renderedRules(tc.in);
    // A bad element costs the whole list: an empty map followed by a text gives the error alone,
    // without the first rule.
    EXPECT_EQ(r ? json::Marshal(*r) : r.error().text(), tc.want);
  }
}

}  // namespace
}  // namespace korvel::core
