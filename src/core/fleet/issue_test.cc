// The issuance decision on seeded rows: which reason wins, the renewal
// fraction, share labels, the first path, and the gateway rows that read
// the certificate itself.
#include "core/fleet/issue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/fleet/test_fleet_issue_fixture.h"
#include "dadaze/cert/testing/soft_key.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
constexpr auto kDay = hours(24);

// Tests seed rows with SQL, then ask for the decision at the fixture's now, which they may move
// between calls. Helpers report a failure and return an empty value instead of stopping the test.
class DecideIssueTest : public testing::IssueFixture {
 protected:
  // Loads the device row again on every call, so changes made by SQL or by an earlier decision are
  // seen. An error gives the default decision, with Need false and an empty Why, beside the
  // recorded failure.
  IssueDecision Decide(const std::string& dev) {
    auto d = DecideIssue(core, ctx, ParsedOrg(org), Load(ParsedDevice(dev)));
    EXPECT_TRUE(d) << testing::Err(d);
    return d ? *d : IssueDecision{};
  }
  // Checks on each call that Need is true exactly when a reason is given. It runs the whole
  // decision, so it can also rewrite the device's share labels in the database.
  std::string Why(const std::string& dev) {
    IssueDecision d = Decide(dev);
    EXPECT_EQ(d.Need, !d.Why.empty());
    return d.Why;
  }
  // The value goes into the statement as raw JSON, so a JSON string must bring its own double
  // quotes. The upsert lets one test store the same key several times.
  void Put(std::string_view key, std::string_view json_value) {
    Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}') ON CONFLICT "
        "(org_id, key) DO UPDATE SET value = EXCLUDED.value",
        org, key, json_value));
  }
  // A gateway certificate PEM carrying the unsafe networks.
  std::string GatewayPEM(std::vector<IPPrefix> unsafe) {
    namespace ct = dadaze::cert::testing;
    ct::SoftKey k = ct::SoftKey::Ed25519(5);
    dadaze::cert::Details cad{
        .name = "ca", .is_ca = true, .not_before = now - kDay, .not_after = now + 400 * kDay};
    // Both ends are cut to whole seconds before the gateway's details copy the start, so its 30
    // days begin with the CA's validity and end well inside it.
    cad.not_before = std::chrono::floor<seconds>(cad.not_before);
    cad.not_after = std::chrono::floor<seconds>(cad.not_after);
    dadaze::cert::Certificate cacert = ct::SelfSigned(cad, k);
    // Only the unsafe networks vary between callers. The address check is driven by the networks
    // column of issued_certs instead, as the RenewalRows cases that change just that column show.
    dadaze::cert::Details d{.name = "gw",
                            .networks = {*IPPrefix::Parse("fd00:1::5/48")},
                            .unsafe_networks = std::move(unsafe),
                            .not_before = cad.not_before,
                            .not_after = cad.not_before + 30 * kDay,
                            .public_key = Bytes(32, 3)};
    auto c = dadaze::cert::Sign(d, &cacert, k.Func());
    EXPECT_TRUE(c) << testing::Err(c);
    return c ? c->MarshalPEM() : "";
  }
};

// A device that isn't active, and any edge host, is decided without the
// database: the Core here has none.
TEST_F(DecideIssueTest, NoDecisionWithoutAnActiveDevice) {
  Core bare;
  for (auto [status, kind] :
       std::vector<std::pair<std::string, std::string>>{{"pending", "endpoint"},
                                                        {"dormant", "endpoint"},
                                                        {"suspended", "endpoint"},
                                                        {"revoked", "gateway"},
                                                        {"active", "edgehost"}}) {
    // The row is built in memory and never stored, so the answer can come only from its status and
    // kind. The edge host is active, which shows that its kind alone rules it out.
    store::db::Device d{.id = "dev_x",
                        .kind = ParseDeviceKind(kind).value(),
                        .status = ParseDeviceStatus(status).value()};
    auto got = DecideIssue(bare, ctx, ParsedOrg(org), d);
    ASSERT_TRUE(got) << testing::Err(got);
    EXPECT_FALSE(got->Need) << status << " " << kind;
  }
}

// The path follows from the device's kind and the kind of join code it used, if that code's row
// still exists.
TEST_F(DecideIssueTest, FirstCertificatePath) {
  // A placement code names its host and placement: rows of the edge
  // tables no check here reads, so their keys aren't enforced.
  auto code = [&](std::string_view kind, std::string_view bound = "NULL, NULL, NULL, NULL") {
    Bytes hash = RandomBytes(32);
    // The replica role turns off foreign key triggers for the whole session, so the last statement
    // sets it back to origin before the connection is used for anything else.
    Sql(fmt::format(
        "SET session_replication_role = replica;"
        "INSERT INTO join_codes (hash, org_id, kind, created_by, groups, zone, posture, profiles, "
        "cap, expires_at, bound_kind, bound_name, bound_host, placement_id) VALUES ('\\x{}', "
        "'{}', '{}', 'user:u', '{{}}', 'user', 'standard', '{{}}', 1, now() + interval '1 hour', "
        "{});"
        "SET session_replication_role = origin",
        HexEncode(hash), org, kind, bound));
    // The result is an SQL assignment for NewDevice, tying the device to the code through its
    // hash.
    return fmt::format("join_code = '\\x{}'", HexEncode(hash));
  };
  // A hash with no join_codes row behind it: the device names a code that is gone, and the path
  // falls back to enrol-approved as if there had been no code.
  std::string purged = fmt::format("join_code = '\\x{}'", HexEncode(RandomBytes(32)));
  struct Case {
    std::string kind, extra, path;
  } cases[] = {
      {"endpoint", "", "enrol-approved"},
      {"endpoint", code("device"), "enrol-code"},
      {"mobile", code("fleet"), "enrol-code"},
      {"endpoint", purged, "enrol-approved"},
      {"gateway", code("infra", "'gateway', 'gw', NULL, NULL"), "edge-infra"},
      {"relay", "", "edge-infra"},
      {"lighthouse",
       code("placement", "'lighthouse', 'lh', 'kaaaaaaaaaaaaaaaaaaaaaaaaaa', 'plc_x'"),
       "edge-placement"},
  };
  for (const Case& c : cases) {
    std::string dev = NewDevice(c.kind, c.extra);
    IssueDecision d = Decide(dev);
    EXPECT_TRUE(d.Need);
    EXPECT_EQ(d.Why, "no cert");
    EXPECT_EQ(d.Path, c.path) << c.kind << " " << c.extra;
    EXPECT_EQ(d.HostPub, Bytes(32, 7));
  }
  // Only superseded certificates: still the first one.
  std::string dev = NewDevice();
  // This certificate is still within its dates, so it is the superseded state alone that keeps it
  // from counting.
  NewCert(ParsedDevice(dev), "superseded", now - kDay, now + 30 * kDay);
  EXPECT_EQ(Why(dev), "no cert");
}

// Each row against a fresh certificate (1 of 30 days gone), first row
// first: a rotation wins over an expired certificate, a 31-byte next key
// is ignored.
TEST_F(DecideIssueTest, RenewalRows) {
  // One day of 30 is about 0.03 of the lifetime, far below the default fraction of 0.5, so renewal
  // by age can't hide the reason a row is meant to show.
  Time nb = now - kDay, na = now + 29 * kDay;
  std::string fresh = NewDevice();
  NewCert(ParsedDevice(fresh), "live", nb, na);
  EXPECT_EQ(Why(fresh), "");
  // Path is filled in even when no certificate is needed, and a live certificate makes it renewal.
  IssueDecision d = Decide(fresh);
  EXPECT_EQ(d.Path, "renewal");

  std::string rekey = NewDevice(
      "endpoint",
      fmt::format("allow_rekey = true, host_pub_next = '\\x{}'", HexEncode(Bytes(32, 9))));
  // The staged state counts as having a certificate, which is why the path below is renewal and
  // not one for a first certificate.
  NewCert(ParsedDevice(rekey), "staged", nb, now);  // expired too: the rotation wins
  d = Decide(rekey);
  EXPECT_EQ(d.Why, "approved host key rotation");
  EXPECT_EQ(d.HostPub, Bytes(32, 9));
  EXPECT_EQ(d.Path, "renewal");

  // With the short next key the decision keeps the device's present key and asks for nothing,
  // although allow_rekey is set.
  std::string short_next = NewDevice(
      "endpoint",
      fmt::format("allow_rekey = true, host_pub_next = '\\x{}'", HexEncode(Bytes(31, 9))));
  NewCert(ParsedDevice(short_next), "live", nb, na);
  d = Decide(short_next);
  EXPECT_FALSE(d.Need);
  EXPECT_EQ(d.HostPub, Bytes(32, 7));

  // The extras are SQL assignments for the device and certificate rows, and na is the
  // certificate's end. An end equal to now already counts as expired. PostgreSQL arrays count from
  // 1, so networks[1] repeats the first address, and the duplicate alone makes the addresses
  // differ.
  struct Case {
    std::string name, dev_extra, cert_extra, why;
    Time na;
  } cases[] = {
      {"expires exactly now", "", "", "expired (recovery by standing)", now},
      {"tags in another order", "groups = ARRAY['b', 'a']", "groups = ARRAY['a', 'b']", "", na},
      {"a repeated tag", "groups = ARRAY['a', 'a']", "groups = ARRAY['a']", "groups changed", na},
      {"other addresses", "", "networks = ARRAY['fd00::1/48'::inet]", "addresses changed", na},
      {"one address twice", "", "networks = networks || networks[1]", "addresses changed", na},
      {"another CA", "", "", "the org's active CA changed", na},
  };
  for (const Case& c : cases) {
    std::string dev = NewDevice("endpoint", c.dev_extra);
    std::string fp = NewCert(ParsedDevice(dev), "live", nb, c.na, c.cert_extra);
    // This case needs a second CA and the certificate's fingerprint, so it can't be written as an
    // extra in the table. It is found by name: renaming it there means renaming it here.
    if (c.name == "another CA") {
      std::string old = SeedCA(ParsedOrg(org), "retired", "");
      Sql(fmt::format("UPDATE issued_certs SET ca_id = '{}' WHERE fp = '{}'", old, fp));
    }
    EXPECT_EQ(Why(dev), c.why) << c.name;
  }
  // Without an active CA row 9 never holds.
  Sql(fmt::format("UPDATE cas SET state = 'retired' WHERE org_id = '{}'", org));
  // This part has to follow the table: once the org's CAs are retired, the "another CA" case would
  // find no active CA to differ from and give no reason.
  std::string no_ca = NewDevice();
  std::string fp = NewCert(ParsedDevice(no_ca), "live", nb, na);
  Sql(fmt::format("UPDATE issued_certs SET ca_id = '{}' WHERE fp = '{}'",
                  SeedCA(ParsedOrg(org), "retired", ""), fp));
  EXPECT_EQ(Why(no_ca), "");
}

// A 100-day certificate: the fraction reached at exactly its share, and
// any stored value that isn't a number strictly between 0 and 1 reads 0.5.
TEST_F(DecideIssueTest, RenewFraction) {
  std::string dev = NewDevice();
  // 25 of 100 days gone is a share of exactly 0.25, so the limit itself counts as reached; one
  // second less, below, doesn't.
  Time nb = now - 25 * kDay;
  NewCert(ParsedDevice(dev), "live", nb, nb + 100 * kDay);
  Put("renew_fraction", "0.25");
  EXPECT_EQ(Why(dev), "renew_fraction reached");
  now -= seconds(1);
  EXPECT_EQ(Why(dev), "");
  // One second short of half the lifetime, values read as 0.5 give no reason, while 0 or the
  // string 0.3 taken literally would. The closing 0.25 proves that a valid setting is still
  // honoured here.
  now = nb + 50 * kDay - seconds(1);
  for (std::string_view v : {"0", "1", "-0.5", R"("0.3")", "0.25"}) {
    Put("renew_fraction", v);
    EXPECT_EQ(Why(dev), v == "0.25" ? "renew_fraction reached" : "") << v;
  }
  // The loop can't tell a literal 1 from the 0.5 fallback, as neither is reached there. At exactly
  // 50 of 100 days only the fallback is.
  now = nb + 50 * kDay;
  Put("renew_fraction", "1");
  EXPECT_EQ(Why(dev), "renew_fraction reached");
}

// A partner-picks grant accepted since the last check-in puts its label on
// the device and the same decision issues for it; labels of grants gone
// are dropped, other tags keep their order.
TEST_F(DecideIssueTest, ShareLabelsFollowGrants) {
  std::string grant = "grt_" + std::string(26, 'A');
  std::string gone = "korvel:share:grt_" + std::string(26, 'B');
  std::string dev = NewDevice("endpoint", fmt::format("groups = ARRAY['web', '{}', 'db']", gone));
  std::string fp = NewCert(ParsedDevice(dev), "live", now - kDay, now + 29 * kDay);
  // This call also writes the device row back without the label, which the next query reads. The
  // certificate still carries the label, hence the reason.
  EXPECT_EQ(Why(dev), "groups changed");  // the gone label is dropped
  EXPECT_EQ(Value(fmt::format("SELECT groups FROM devices WHERE id = '{}'", dev)), "{web,db}");

  // Brings the certificate in line with the rewritten tags, so that a later "groups changed" can
  // come only from the grants inserted below.
  Sql(fmt::format("UPDATE issued_certs SET groups = ARRAY['web', 'db'] WHERE fp = '{}'", fp));
  EXPECT_EQ(Why(dev), "");
  // Each grant gets one grantee group and one use group, with the test's org as grantee. Use group
  // db matches a tag of the device, so a grant left out is left out for another reason.
  auto insert = [&](const std::string& id, std::string_view groups, std::string_view use,
                    std::string_view state) {
    Sql(fmt::format(
        "INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, grantee_groups, "
        "not_after, seq, state, offer, my_role, use_groups) VALUES ('{}', '{}', 'org_p', '{}', "
        "'{{}}', {}, now() + interval '1 day', 1, '{}', '\\x00', 'grantee', {})",
        id, org, org, Arr({std::string(groups)}), state, Arr({std::string(use)})));
  };
  insert(grant, "korvel:partner-picks", "db", "accepted");
  insert("grt_" + std::string(26, 'C'), "db", "db", "active");                     // not picks
  insert("grt_" + std::string(26, 'D'), "korvel:partner-picks", "db", "offered");  // not live
  insert("grt_bad", "korvel:partner-picks", "db", "active");                       // bad id
  // Of the four grants only the accepted one with a well-formed id adds a label. The certificate
  // has just web and db, so the new label makes the groups differ.
  EXPECT_EQ(Why(dev), "groups changed");
  EXPECT_EQ(Value(fmt::format("SELECT groups FROM devices WHERE id = '{}'", dev)),
            "{web,db,korvel:share:" + grant + "}");
}

TEST(ShareLabels, PicksOnlyGrantsTheDeviceUses) {
  using store::db::Grant;
  auto picks = [](std::string id, std::vector<std::string> use) {
    return Grant{.id = std::move(id),
                 .grantee_groups = {"korvel:partner-picks"},
                 .use_groups = std::move(use)};
  };
  // The id that sorts later is listed first in the grants, so the expected result also proves the
  // sorting.
  std::string a = "grt_" + std::string(26, '1'), b = "grt_" + std::string(26, '0');
  // The last three must give no label: an id containing U, an id one character short, and a use
  // group that is a system name. Each would match a tag of the device if that check were missing.
  std::vector<Grant> grants = {picks(a, {"db"}), picks(b, {"web", "x"}),
                               picks("grt_" + std::string(26, 'U'), {"db"}),
                               picks("grt_" + std::string(25, '0'), {"db"}),
                               picks("grt_" + std::string(26, '2'), {"korvel:share:z"})};
  EXPECT_EQ(ShareLabels(grants, {"db", "web", "korvel:share:z"}),
            (std::vector<std::string>{"korvel:share:" + b, "korvel:share:" + a}));
  // With no ordinary tag left, a system name on both sides isn't a match, so a share label can't
  // earn the device another one.
  EXPECT_TRUE(ShareLabels(grants, {"korvel:share:z"}).empty());
}

TEST(SameNets, ExactlyTheWantedPrefixes) {
  auto p = [](std::string_view s) { return *IPPrefix::Parse(s); };
  IPPrefix v6 = p("fd00:1::5/48"), v4 = p("10.0.0.5/24");
  // Two copies of v6 against v6 and v4 have equal lengths, and each held prefix is wanted, so
  // comparing sizes and looking one way only would wrongly accept them. Length 129 exceeds IPv6's
  // 128 bits, and such a prefix doesn't match even itself.
  struct Case {
    std::vector<IPPrefix> have, want;
    bool same;
  } cases[] = {
      {{v6, v4}, {v4, v6}, true},
      {{v6}, {}, false},
      {{}, {}, false},
      {{v6, v6}, {v6, v4}, false},
      {{v6}, {v6, v4}, false},
      {{p("fd00:1::/48")}, {v6}, false},  // host bits count
      {{IPPrefix(v6.Addr(), 129)}, {IPPrefix(v6.Addr(), 129)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameNets(c.have, c.want), c.same);
  // Tags compare with their counts: order is free, but a second b on one side alone makes the
  // lists differ.
  EXPECT_TRUE(sameSet({"a", "b", "a"}, {"a", "a", "b"}));
  EXPECT_FALSE(sameSet({"a", "b"}, {"a", "b", "b"}));
}

// An org row the transaction can't read (another org's, under row
// security) wants nothing, so the addresses count as changed.
TEST_F(DecideIssueTest, UnreadableOrgWantsNoNetworks) {
  std::string dev = NewDevice();
  store::db::Device d = Load(ParsedDevice(dev));
  OrgID other = SeedOrg();
  // The transaction belongs to org while wantNets takes the org as an argument, so asking for the
  // other one meets a row that row security hides.
  Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
    EXPECT_EQ(wantNets(ctx, tx, ParsedOrg(org), d).size(), 2u);
    EXPECT_TRUE(wantNets(ctx, tx, other, d).empty());
    return Ok();
  });
  EXPECT_TRUE(st) << testing::Err(st);
  // A v0compat org on an imported CA carries no IPv6 network.
  Sql(fmt::format("UPDATE orgs SET render_profile = 'v0compat' WHERE id = '{}'", org));
  Sql(fmt::format("UPDATE cas SET origin = 'v0' WHERE id = '{}'", ca));
  st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
    std::vector<IPPrefix> want = wantNets(ctx, tx, ParsedOrg(org), d);
    EXPECT_EQ(want.size(), 1u);
    // EXPECT_EQ lets the test run on after a failure, so the first element is read only if there
    // is one.
    if (!want.empty()) {
      EXPECT_TRUE(want[0].Addr().Is4());
    }
    return Ok();
  });
  EXPECT_TRUE(st) << testing::Err(st);
}

// Rows 6 to 8 read the gateway's site and its certificate's unsafe
// networks.
TEST_F(DecideIssueTest, GatewaySiteRows) {
  IPPrefix nat64 = *IPPrefix::Parse("fd14:4fbb:fff0:1::/96");
  IPPrefix slice = *IPPrefix::Parse("10.200.0.0/24");
  IPPrefix egress = *IPPrefix::Parse("192.0.2.0/24");
  std::string site = NewID("site");
  Sql(fmt::format(
      "INSERT INTO sites (org_id, id, slug, lan_cidrs, nat_slice, nat64_index, nat64_prefix) "
      "VALUES ('{}', '{}', 'hq', '{{}}', '{}', 1, '{}')",
      org, site, slice.String(), nat64.String()));
  // The egress row belongs to the site through anchor_sites, so its prefix becomes one the site's
  // gateways must carry.
  Sql(fmt::format(
      "INSERT INTO egress_rows (org_id, name, status, cidrs, anchor_sites, device_scope) VALUES "
      "('{}', 'out', 'active', ARRAY['{}'::cidr], ARRAY['{}'], '{{}}')",
      org, egress.String(), site));
  // The middle cases drop one required prefix at a time, and each must give its own reason. A
  // prefix that is neither slice, NAT64 nor egress is reported as an egress change, so extra
  // networks are caught as well as missing ones.
  struct Case {
    std::string name;
    std::vector<IPPrefix> unsafe;
    bool at_site;
    std::string why;
  } cases[] = {
      {"all carried", {slice, nat64, egress}, true, ""},
      {"no NAT64", {slice, egress}, true, "the site's NAT64 prefix isn't on the cert"},
      {"no slice", {nat64, egress}, true, "the site's IPv4 NAT slice isn't on the cert"},
      {"no egress", {slice, nat64}, true, "the site's egress prefixes changed"},
      {"extra egress",
       {slice, nat64, egress, *IPPrefix::Parse("198.51.100.0/24")},
       true,
       "the site's egress prefixes changed"},
      {"no site", {}, false, ""},
  };
  for (const Case& c : cases) {
    std::string dev = NewDevice("gateway", c.at_site ? fmt::format("site_id = '{}'", site) : "");
    std::string pem = GatewayPEM(c.unsafe);
    NewCert(ParsedDevice(dev), "live", now - kDay, now + 29 * kDay, "", pem);
    EXPECT_EQ(Why(dev), c.why) << c.name;
  }
  // A PEM that doesn't parse never gets rows 6 to 8.
  std::string dev = NewDevice("gateway", fmt::format("site_id = '{}'", site));
  // The other checks still work from the certificate's row, which is in order here, so an
  // unreadable PEM leads to no renewal.
  NewCert(ParsedDevice(dev), "live", now - kDay, now + 29 * kDay, "", "not a pem");
  EXPECT_EQ(Why(dev), "");
}

}  // namespace
}  // namespace korvel::core
