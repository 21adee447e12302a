/*
 * Checks address validation on plain text first, then the row writes and the fleet findings
 * against the database that EdgeFixture provides. SiteRelaysTest runs each operation in an org
 * transaction of its own and compares the rows as text, so that probe state shows up beside the
 * address. RelayFindingsTest builds a fresh org from a short description of its relays and
 * compares the finding codes in order. Messages are compared in full in most places, so rewording
 * one in the code means changing it here too.
 */
#include "core/edge/site_relays.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ids.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/edge/test_edge_fixture.h"
#include "core/fleet/enroll_device.h"
#include "core/ports/edge_plane.h"
#include "core/service/errors.h"
#include "store/db/devices.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

// Includes the "refused by policy: " that Refusef puts in front, because the offending text comes
// after this part, in quotes.
constexpr std::string_view kMalformed =
    "refused by policy: a site relay's public address is ip:port (e.g. 203.0.113.7:4242 or "
    "[2001:db8::7]:4242): ";
// Here the offending text comes first, so each user of this constant adds the policy prefix and
// the text itself.
constexpr std::string_view kNotPublic =
    " isn't a public address and port: peers and control's probe reach a site relay from outside";

// Compares String() of the result, as that is what gets stored: a mapped address comes out as
// IPv4, and an IPv6 address in lower case with its zeros compressed. 65535 is the highest port
// that passes.
TEST(SiteRelayAddr, PublicAddressesAreKeptInTheirStoredForm) {
  struct Case {
    std::string text, stored;
  } cases[] = {
      {"203.0.113.7:4242", "203.0.113.7:4242"},
      {"[2001:db8::7]:4242", "[2001:db8::7]:4242"},
      {"[::ffff:203.0.113.7]:4242", "203.0.113.7:4242"},
      {"[2001:DB8:0:0::7]:4242", "[2001:db8::7]:4242"},
      {"198.51.100.1:65535", "198.51.100.1:65535"},
  };
  for (const Case& c : cases) {
    auto r = ValidRelayPublic(c.text);
    ASSERT_TRUE(r) << c.text << ": " << Err(r);
    EXPECT_EQ(r->String(), c.stored) << c.text;
  }
  // The kind matters apart from the text, because the edge host lookup is given the address
  // itself.
  EXPECT_TRUE(ValidRelayPublic("[::ffff:203.0.113.7]:4242")->addr.Is4());
}

TEST(SiteRelayAddr, RefusalsNameTheText) {
  struct Case {
    std::string text;
    bool parses;  // refused as not public rather than as malformed
  } cases[] = {
      {"10.0.0.1:4242", true},
      {"10.0.0.1:1", true},
      {"100.64.1.1:4242", true},
      {"100.127.255.254:9", true},
      {"[fd00::1]:4242", true},
      {"[fe80::1%eth0]:4242", true},
      {"203.0.113.7:0", true},
      {"[2001:db8::7]:0", true},
      {"127.0.0.1:4242", true},
      {"[::1]:4242", true},
      {"0.0.0.0:4242", true},
      {"[::]:4242", true},
      {"255.255.255.255:4242", true},
      {"224.0.0.1:4242", true},
      {"[ff02::1]:4242", true},
      {"169.254.1.1:4242", true},
      {"172.16.0.1:4242", true},
      {"192.168.1.1:4242", true},
      {"[::ffff:10.0.0.1]:4242", true},
      {"203.0.113.7", false},
      {"[2001:db8::7]", false},
      {"2001:db8::7:4242", false},
      {"[203.0.113.7]:4242", false},
      {"203.0.113.7:65536", false},
      {"203.0.113.7:", false},
      {"203.0.113.7:-1", false},
      {"relay.example:4242", false},
      {"[fe80::1%]:4242", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto r = ValidRelayPublic(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(Is(r.error(), kErrRefused)) << c.text;
    // The not-public message carries the text unquoted and unchanged, so "[fe80::1%eth0]:4242"
    // still shows its zone. The malformed one quotes it, so that even empty text is visible, as
    // "".
    std::string want = c.parses ? "refused by policy: " + c.text + std::string(kNotPublic)
                                : std::string(kMalformed) + "\"" + c.text + "\"";
    EXPECT_EQ(r.error().text(), want) << c.text;
  }
}

// Set, Declare and Bind hand back the Status of their transaction, so that a test can look at a
// refusal. Relays expects success and reports an error as a test failure.
class SiteRelaysTest : public testing::EdgeFixture {
 protected:
  Status Set(std::string_view org, std::string_view text, const std::string& device) {
    return AttemptInOrg(org, [&](store::Tx& tx) {
      return setSiteRelayPublic(ctx, tx, ParsedOrg(org), text, DeviceID::Parse(device).value());
    });
  }
  // Validates first because declareSiteRelay takes an address that has passed ValidRelayPublic. A
  // refusal seen by the caller can therefore come from either of the two.
  Status Declare(std::string_view org, std::string_view name, std::string_view text) {
    return AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      RelayAddrPort a = KORVEL_TRY(ValidRelayPublic(text));
      return declareSiteRelay(ctx, tx, ParsedOrg(org), name, a);
    });
  }
  // Stands in for the step at enrolment that ties a row to the new device, found by the relay's
  // name.
  Status Bind(std::string_view org, std::string_view name, const std::string& device) {
    return AttemptInOrg(org, [&](store::Tx& tx) {
      return BindSiteRelay(ctx, tx, ParsedOrg(org), name, DeviceID::Parse(device).value());
    });
  }
  std::map<std::string, SiteRelay> Relays(std::string_view org) {
    std::map<std::string, SiteRelay> out;
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      out = KORVEL_TRY(siteRelays(ctx, tx, ParsedOrg(org)));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return out;
  }
  static constexpr std::string_view kProbe =
      "coalesce(name, device_id) || ' ' || public_addr || ' ' || probe_passes || '/' || "
      "probe_fails || ' ' || (probe_ok_since IS NOT NULL) || ' ' || coalesce(probe_err, '-')";
};

// The host has an IPv4 and an IPv6 address, and the ports vary to show that they play no part. The
// mapped spelling is caught as well, and the refusal names the stored form, which is why the
// expected text goes through ValidRelayPublic.
TEST_F(SiteRelaysTest, AnEdgeHostsAddressIsRefusedWhateverThePort) {
  SeedHost("'198.51.100.9'", "'2001:db8:e::9'");
  OrgID org = SeedOrg();
  std::string dev = SeedRelay(org, "r1");
  for (std::string_view text :
       {"198.51.100.9:4242", "198.51.100.9:1", "[2001:db8:e::9]:7", "[::ffff:198.51.100.9]:9"}) {
    Status st = Set(org, text, dev);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(Is(st.error(), kErrRefused));
    EXPECT_EQ(st.error().text(),
              fmt::format("refused by policy: {} is one of Korvel's edge hosts, not a site's "
                          "address",
                          ValidRelayPublic(text)->String()));
    Status decl = Declare(org, "r2", text);
    ASSERT_FALSE(decl) << text;
    EXPECT_EQ(decl.error().text(), st.error().text());
  }
  EXPECT_EQ(Rows(org), "");
  ASSERT_TRUE(Set(org, "198.51.100.10:4242", dev));
  EXPECT_EQ(Rows(org), dev + " 198.51.100.10:4242");
}

// A second declaration replaces the first by name even though the address and its family differ,
// and leaves the row of "other" alone.
TEST_F(SiteRelaysTest, DeclaredTwiceKeepsTheSecondAndBindsAtEnrolment) {
  OrgID org = SeedOrg();
  ASSERT_TRUE(Declare(org, "r1", "203.0.113.7:4242"));
  ASSERT_TRUE(Declare(org, "r1", "[2001:db8::7]:4243"));
  ASSERT_TRUE(Declare(org, "other", "203.0.113.8:4242"));
  EXPECT_EQ(Rows(org), "other 203.0.113.8:4242; r1 [2001:db8::7]:4243");
  EXPECT_TRUE(Relays(org).empty()) << "pending rows have no device";

  std::string dev = SeedRelay(org, "r1");
  ASSERT_TRUE(Bind(org, "r1", dev));
  // Once bound, the row is listed by device id instead of by name, and the pending row of "other"
  // stays pending.
  EXPECT_EQ(Rows(org), "other 203.0.113.8:4242; " + dev + " [2001:db8::7]:4243");
  auto relays = Relays(org.Text());
  ASSERT_EQ(relays.size(), 1u);
  const SiteRelay& r = relays.at(dev);
  EXPECT_EQ(r.DeviceID, dev);
  EXPECT_EQ(r.PublicAddr, "[2001:db8::7]:4243");
  EXPECT_TRUE(r.ID.starts_with("srl_")) << r.ID;
  // A row that was just bound has not passed any probe yet.
  EXPECT_FALSE(r.ProbeOKSince);

  // The row stays the device's across a rename.
  Sql(fmt::format("UPDATE devices SET name = 'renamed' WHERE id = '{}'", dev));
  EXPECT_EQ(Relays(org).count(dev), 1u);
}

TEST_F(SiteRelaysTest, ReEnrolledRelayTakesOverTheNewestRowWithFreshProbeState) {
  OrgID org = SeedOrg();
  std::string oldest = SeedRelay(org, "r1", "active", true, 300);
  std::string newer = SeedRelay(org, "r1", "dormant", true, 100);
  std::string revoked = SeedRelay(org, "r1", "revoked", true, 10);
  std::string elsewhere = SeedRelay(org, "r9", "active", true, 5);
  SeedRelayRow(org, ParsedDevice(oldest), "203.0.113.1:1", true);
  SeedRelayRow(org, ParsedDevice(newer), "203.0.113.2:2", true);
  SeedRelayRow(org, ParsedDevice(revoked), "203.0.113.3:3", true);
  SeedRelayRow(org, ParsedDevice(elsewhere), "203.0.113.4:4", true);

  std::string fresh = SeedRelay(org, "r1");
  ASSERT_TRUE(Bind(org, "r1", fresh));
  EXPECT_EQ(Rows(org, kProbe),
            fmt::format("{} 203.0.113.1:1 3/1 true old; {} 203.0.113.2:2 0/0 false -; "
                        "{} 203.0.113.3:3 3/1 true old; {} 203.0.113.4:4 3/1 true old",
                        oldest, fresh, revoked, elsewhere));
  // kProbe doesn't show these two columns, so their reset is checked on its own.
  EXPECT_EQ(Value(fmt::format("SELECT (probe_at IS NULL AND probe_rtt_ms IS NULL)::text FROM "
                              "site_relays WHERE device_id = '{}'",
                              fresh)),
            "true");

  // A pending row of the name wins over any hand-over; nothing to bind is
  // no error.
  std::string pending_dev = SeedRelay(org, "r1");
  ASSERT_TRUE(Declare(org, "r1", "203.0.113.5:5"));
  ASSERT_TRUE(Bind(org, "r1", pending_dev));
  EXPECT_EQ(Relays(org).at(pending_dev).PublicAddr, "203.0.113.5:5");
  EXPECT_EQ(Relays(org).at(fresh).PublicAddr, "203.0.113.2:2");
  // No relay or declaration of this name came before, so binding succeeds and creates no row.
  std::string lone = SeedRelay(org, "nobody");
  ASSERT_TRUE(Bind(org, "nobody", lone));
  EXPECT_EQ(Relays(org).count(lone), 0u);
}

// Goes through the life of one row in order: set, given a probe history, set to the same address,
// set to another, refused, cleared. Each step starts from the row the previous one left.
TEST_F(SiteRelaysTest, SettingTheAddressResetsProbeStateOnlyWhenItChanges) {
  OrgID org = SeedOrg();
  std::string dev = SeedRelay(org, "r1");
  ASSERT_TRUE(Set(org, "203.0.113.7:4242", dev));
  EXPECT_EQ(Rows(org, kProbe), dev + " 203.0.113.7:4242 0/0 false -");
  // The history is written straight into the table, as no probe runs in this test.
  Sql(fmt::format(
      "UPDATE site_relays SET probe_passes = 2, probe_fails = 1, probe_ok_since = now(), "
      "probe_err = 'e' WHERE device_id = '{}'",
      dev));
  ASSERT_TRUE(Set(org, "[::ffff:203.0.113.7]:4242", dev));
  EXPECT_EQ(Rows(org, kProbe), dev + " 203.0.113.7:4242 2/1 true e");
  // A different port alone counts as a new address and resets the state.
  ASSERT_TRUE(Set(org, "203.0.113.7:4243", dev));
  EXPECT_EQ(Rows(org, kProbe), dev + " 203.0.113.7:4243 0/0 false -");

  // A refused address leaves the row as it was.
  Status st = Set(org, "10.0.0.1:4242", dev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "refused by policy: 10.0.0.1:4242" + std::string(kNotPublic));
  EXPECT_EQ(Rows(org), dev + " 203.0.113.7:4243");

  ASSERT_TRUE(Set(org, "", dev));
  EXPECT_EQ(Rows(org), "");
  ASSERT_TRUE(Set(org, "", dev)) << "clearing twice is no error";
}

// The id parses but belongs to no device, and the address passes every check, so the failure comes
// from the write itself. It must carry the prefix and must not look like a policy refusal.
TEST_F(SiteRelaysTest, AWriteErrorNamesTheAddress) {
  OrgID org = SeedOrg();
  Status st = Set(org, "203.0.113.7:4242", "dev_NOSUCHDEVICE00000000000000");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("core: a site relay's public address: "))
      << st.error().text();
  EXPECT_FALSE(Is(st.error(), kErrRefused));
}

// relayFindings over a fresh org per case: relays as hosted (with a
// placement) or site ones, live or not, probed or not, with a row or not.
class RelayFindingsTest : public testing::EdgeFixture {
 protected:
  // The defaults describe an active site relay that is live, has a row and passes its probe, so a
  // case spells out only what differs.
  struct Relay {
    bool hosted = false;
    bool live = true;
    bool probe_ok = true;  // the placement's or the row's ok-since mark
    bool row = true;       // a site relay row (site relays only)
    std::string status = "active";
  };
  // The names of the cases are printed on failure; the relays are seeded in the order given.
  struct Case {
    std::string name;
    bool probe;
    std::vector<Relay> relays;
    bool lighthouse = false;        // a placed lighthouse beside the relays
    std::vector<std::string> want;  // codes, "relay_redundancy" as "alone" or "pair"
  };

  // Seeds the org, runs relayFindings and returns the codes. The ids that are passed in drive the
  // numbering: with an empty list the first device is r0, and its row, written after the push,
  // gets 203.0.113.1.
  std::vector<std::string> Run(const Case& c, std::vector<std::string>* ids) {
    OrgID org = SeedOrg();
    int port = 2000;
    for (const Relay& r : c.relays) {
      // Live is recorded in a different place for each kind: a site relay gets it on the device,
      // whereas a hosted one passes it to its placement and leaves the device without it.
      std::string dev = SeedRelay(org, fmt::format("r{}", ids->size()), r.status,
                                  r.live && !r.hosted, 100 - static_cast<int>(ids->size()));
      ids->push_back(dev);
      if (r.hosted)
        SeedPlacement(org, SeedHost(), "relay", ++port, ParsedDevice(dev), r.live, r.probe_ok);
      else if (r.row)
        SeedRelayRow(org, ParsedDevice(dev), fmt::format("203.0.113.{}:4242", ids->size()),
                     r.probe_ok);
    }
    // This makes the org's placements non-empty without adding a relay to count.
    if (c.lighthouse)
      SeedPlacement(org, SeedHost(), "lighthouse", ++port,
                    ParsedDevice(SeedDevice(org, "lh", "lighthouse")));
    // Set on every run, because the runs of one test share the same core.
    core.EdgeProbe = c.probe;
    std::vector<std::string> got;
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      auto devices = KORVEL_TRY(store::db::ListDevices(ctx, tx, org));
      for (const Finding& f : KORVEL_TRY(relayFindings(core, ctx, tx, devices))) {
        // The findings name the device in their text and leave Subject empty.
        EXPECT_EQ(f.Subject, "");
        // One code serves two situations, which only the detail tells apart.
        if (f.code != "relay_redundancy")
          got.push_back(f.code);
        else
          got.push_back(f.detail.starts_with("the org's only relay") ? "alone" : "pair");
        last.push_back(f);
      }
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    orgs.push_back(org.Text());
    return got;
  }
  // Grows with every run; a test that reads it by index has to clear it between runs.
  std::vector<Finding> last;
  std::vector<std::string> orgs;
};

TEST_F(RelayFindingsTest, CountsAndFindings) {
  const Relay site{}, hosted{.hosted = true};
  // The missing ok mark counts only while the probe is on: with it off, this same pair is still
  // usable and gives "pair".
  const Relay site_unprobed{.probe_ok = false}, hosted_unprobed{.hosted = true, .probe_ok = false};
  const Relay site_no_row{.row = false}, site_down{.live = false};
  // With the probe on, {site, hosted} counts one of each and gives "pair", {hosted, site, hosted}
  // counts two hosted and gives nothing, and {site_unprobed, hosted} counts no site relay and
  // gives nothing either. A lone site relay whose row has its mark gets two findings without a
  // placement: it is reported as unprobed and still counts, hence "alone".
  Case cases[] = {
      {"probe off: no site findings, every live relay counts",
       false,
       {site_no_row},
       false,
       {"alone"}},
      {"probe off: a hosted relay beside the site relay",
       false,
       {site_unprobed, hosted_unprobed},
       false,
       {"pair"}},
      {"probe off: two site relays are enough", false, {site, site_no_row}, false, {}},
      {"probe off: a site relay not yet live counts nothing", false, {site_down}, false, {}},
      {"probe on: no placement at all, so the row isn't probed",
       true,
       {site},
       false,
       {"site_relay_unprobed", "alone"}},
      {"probe on: no declared address", true, {site_no_row}, false, {"site_relay_no_address"}},
      {"probe on: a passing site relay beside a lighthouse placement",
       true,
       {site},
       true,
       {"alone"}},
      {"probe on: a passing hosted relay makes a pair", true, {site, hosted}, false, {"pair"}},
      {"probe on: an unprobed hosted relay counts nothing",
       true,
       {site, hosted_unprobed},
       false,
       {"alone"}},
      {"probe on: an unprobed site relay counts nothing", true, {site_unprobed, hosted}, false, {}},
      {"probe on: two hosted relays and one site relay", true, {hosted, site, hosted}, false, {}},
      {"probe on: a relay not active is left out",
       true,
       {Relay{.row = false, .status = "suspended"}, site},
       true,
       {"alone"}},
      {"probe on: each relay without an address, live or not, gets its own",
       true,
       {site_no_row, Relay{.live = false, .row = false}},
       false,
       {"site_relay_no_address", "site_relay_no_address"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    EXPECT_EQ(Run(c, &ids), c.want) << c.name;
  }
}

// The finding about a single device comes before the one about the whole set, which is what the
// indexes rely on.
TEST_F(RelayFindingsTest, TextsNameTheDeviceAndTheOrg) {
  std::vector<std::string> ids;
  EXPECT_EQ(Run({"", true, {Relay{}}, false, {}}, &ids),
            (std::vector<std::string>{"site_relay_unprobed", "alone"}));
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].severity, "warning");
  EXPECT_EQ(last[0].detail,
            fmt::format("site relay r0 ({}) isn't probed: the org has no placed edge instance, and "
                        "the probe cert is issued only to an org with one",
                        ids[0]));
  EXPECT_EQ(last[0].next,
            "check the org's lighthouse placements: korvel edge placements --org " + orgs.back());
  EXPECT_EQ(last[1].severity, "info");
  EXPECT_EQ(last[1].detail,
            "the org's only relay is one site relay: when it is down, devices that need a relay "
            "have none");

  // Both lists must be emptied: otherwise the next device would be named r1, not r0, and last[0]
  // would still be the first run's finding.
  ids.clear();
  last.clear();
  // Without a row the relay isn't usable while the probe is on, so no "alone" follows.
  EXPECT_EQ(Run({"", true, {Relay{.row = false}}, false, {}}, &ids),
            std::vector<std::string>{"site_relay_no_address"});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].severity, "warning");
  EXPECT_EQ(last[0].detail,
            fmt::format("site relay r0 ({}) has no declared public address, so it is never "
                        "published: control publishes a site relay only while its probe from "
                        "outside passes (decision 394)",
                        ids[0]));
  EXPECT_EQ(last[0].next,
            "forward a UDP port on every WAN of its site to it, then: korvel device set --device " +
                ids[0] + " --public <ip:port>");
}

}  // namespace
}  // namespace korvel::core
