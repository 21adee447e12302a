/*
 * Drives forget, release, restore and the forgotten-device listing against a real store, then
 * checks the outcome by reading the tables with SQL. A typical test seeds a device with a lease,
 * puts it through one or two of these verbs and compares rows, the org's generation, audit lines
 * and notices, so a refusal is checked for leaving nothing behind as well as for its text. The
 * fake home and integrations ports share state with the tests through captured variables. The
 * archive decoder is tested last and without the fixture, since it works on text alone.
 */
#include "core/fleet/device_release.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/fleet/devices.h"
#include "core/fleet/test_fleet_devices_fixture.h"
#include "core/identity/actor_role.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace device_release_test {

using testing::Err;

// The tests' own additions to the device fixture: an org with its zones seeded, and a home port
// that writes down what it is told. The recorder captures this, so it is valid only as long as the
// fixture object.
class DeviceReleaseTest : public testing::DeviceRowsFixture {
 protected:
  void SetUp() override {
    DeviceRowsFixture::SetUp();
    // A skip or a fatal failure in the base set-up returns only from that call. Without this line
    // the seeding below would go on with a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    SeedNewOrgZones(ParsedOrg(org));
    core.HomeShadowSync = true;
    // Each notice becomes one string of org, key and user. A missing user prints as nothing, so a
    // notice about a key alone ends in a space, which is the form the Release test compares with.
    core::ports::testing::FakeHome(core).HomeNotice = [this](const Context&, const OrgID& o,
                                                             const std::optional<KeyID>& kid,
                                                             const std::optional<PersonID>& user) {
      home_notices.push_back(fmt::format("{} {} {}", o, kid, user));
    };
  }
  // A device with a lease of its own IPv6 address (as enrolment leaves it).
  std::string Leased(std::string_view status, std::string_view held = "NULL") {
    // The device has to exist before its lease, because the lease takes the address read back from
    // the row. The held argument goes into the SQL as an expression, not as a quoted value: NULL
    // for a lease in use, or something like now() plus an interval for one already held.
    std::string dev = SeedDevice(ParsedOrg(org), "d");
    PlaceDevice(ParsedDevice(dev), "user");
    SetStatus(ParsedDevice(dev), status);
    SeedLease(ParsedDevice(dev), V6(dev), held);
    return dev;
  }
  // host() gives the address without a prefix length, so the text can be used as a lease address
  // as it stands.
  std::string V6(const std::string& dev) {
    return Value(fmt::format("SELECT host(v6_addr) FROM devices WHERE id = '{}'", dev));
  }
  int64_t Rows(std::string_view table, const std::string& dev, std::string_view col = "id") {
    return Count(fmt::format("FROM {} WHERE {} = '{}'", table, col, dev));
  }
  // Takes an SQL expression over the archive row, so one call can join several columns. Joining
  // with || gives NULL as soon as one part is NULL, so a column that may be empty needs a
  // coalesce.
  std::string Archived(const std::string& dev, std::string_view what) {
    return Value(fmt::format("SELECT {} FROM devices_archive WHERE id = '{}'", what, dev));
  }

  std::vector<std::string> home_notices;
};

// A TLS certificate that couldn't be revoked keeps the device; once it is,
// the record moves to the archive with its leases held and names flagged,
// certificates and blocklist entries untouched.
TEST_F(DeviceReleaseTest, ForgetWaitsForTheTLSCert) {
  // Two leases with different starting points: the device's own is already held for 2 days, the
  // second isn't held at all. One forget then shows both rules, the hold that stays and the hold
  // that is set.
  std::string dev = Leased("revoked", "now() + interval '2 days'");
  SeedLease(ParsedDevice(dev), "10.9.0.7");
  std::string fp = SeedCert(ParsedDevice(dev), "revoked");
  SeedBlock(fp, "revoked");
  std::string tls = SeedTLS(ParsedDevice(dev));
  // Laid out as the refusal prints it, in UTC with whole seconds and a Z, because the error text
  // is compared in full below.
  std::string tls_until = Value(fmt::format(
      "SELECT to_char(not_after AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM "
      "tls_bundles WHERE fp = '{}'",
      tls));
  Sql(
      fmt::format("INSERT INTO names (org_id, label, target, state) VALUES ('{}', 'web', "
                  "'device:{}', 'internal')",
                  org, dev));
  int revokes = 0;
  bool acme_up = false;
  // The captures are by reference: flipping acme_up later lets the same device pass on its second
  // try, and revokes counts the calls over the whole test.
  ports::testing::FakeIntegrations(core).RevokeTLS = [&](const Context&, std::string_view,
                                                         std::string_view, bool compromise) {
    ++revokes;
    EXPECT_FALSE(compromise);
    return acme_up ? Status(Ok()) : Status(Fail("acme: unavailable"));
  };

  // Taken before the dry runs and compared both after them and after the refused forget, so
  // neither may bump the generation or write an audit line.
  int64_t gen = Gen(ParsedOrg(org)), lines = AuditLines(ParsedOrg(org));
  (void)ForgetDevice(core, store::WithDryRun(ctx), ParsedOrg(org), ParsedDevice(dev), "user:u1");
  EXPECT_EQ(revokes, 0) << "a dry run retires nothing";
  // A device without a TLS bundle gets through every check, so its dry run reports success. The
  // row must still be in devices and not in the archive.
  std::string plain = Leased("revoked");
  ASSERT_TRUE(
      ForgetDevice(core, store::WithDryRun(ctx), ParsedOrg(org), ParsedDevice(plain), "user:u1"));
  EXPECT_EQ(Rows("devices", plain), 1);
  EXPECT_EQ(Rows("devices_archive", plain), 0);
  ExpectUntouched(gen, lines);

  // The provider's failure doesn't come back as the error. The bundle simply stays unrevoked, and
  // the checks that run after the attempt refuse because of it, which is why the text speaks of
  // the certificate and not of acme.
  Status st = ForgetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("refused by policy: device {} holds a live TLS cert until {} that isn't "
                        "revoked yet: never forget a device with a live cert",
                        dev, tls_until));
  EXPECT_EQ(revokes, 1);
  EXPECT_EQ(Rows("devices", dev), 1);
  EXPECT_EQ(Rows("devices_archive", dev), 0);
  // The second lease is still without a hold: a refused forget must not start the 30 days.
  EXPECT_EQ(
      Count(fmt::format("FROM addr_leases WHERE device_id = '{}' AND held_until IS NULL", dev)), 1);
  ExpectUntouched(gen, lines);

  acme_up = true;
  // Read right before the forget that succeeds, so that the decoded archive record can be compared
  // with it field by field.
  auto before = GetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev));
  ASSERT_TRUE(before) << Err(before);
  ASSERT_TRUE(ForgetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1"));
  EXPECT_EQ(Rows("devices", dev), 0);
  EXPECT_EQ(Archived(dev, "reason || ' ' || coalesce(reap_run_id, '-')"), "admin -");
  auto back = archivedDevice(Archived(dev, "row::text"));
  ASSERT_TRUE(back) << Err(back);
  EXPECT_EQ(*back, *before) << "the archive keeps the whole record";
  // The earlier hold stays; the unheld lease is held for 30 days.
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE device_id = '{}' AND held_until < now() + "
                              "interval '3 days'",
                              dev)),
            1);
  // The window is a day wide on each side because the hold is counted from the time of the forget,
  // while now() is read by a later statement.
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE device_id = '{}' AND held_until BETWEEN "
                              "now() + interval '29 days' AND now() + interval '31 days'",
                              dev)),
            1);
  EXPECT_EQ(Value(fmt::format("SELECT flagged::text FROM names WHERE org_id = '{}' AND label = "
                              "'web'",
                              org)),
            "true");
  EXPECT_EQ(CertState(fp), "revoked");
  EXPECT_EQ(Reason(fp), "revoked");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || detail::text"),
            "device.forget " + dev + " {}");
}

TEST_F(DeviceReleaseTest, ForgetASuspendedDeviceOnceItsCertExpired) {
  // The certificate is live and unexpired, so being suspended isn't enough to be forgotten.
  std::string dev = Leased("suspended");
  std::string fp = SeedCert(ParsedDevice(dev), "live");
  Status st = ForgetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("holds a live cert until"), std::string::npos) << Err(st);
  EXPECT_EQ(Rows("devices", dev), 1);

  // Only the expiry moves; the certificate's state is still live. That the forget now passes shows
  // the check compares not_after with the current time and doesn't go by the state alone.
  Sql(fmt::format("UPDATE issued_certs SET not_after = now() - interval '1 second' WHERE fp = '{}'",
                  fp));
  ASSERT_TRUE(ForgetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1"));
  // The archived status is still suspended: forget records the device as it stood and, unlike
  // release, doesn't revoke it first.
  EXPECT_EQ(Archived(dev, "reason || ' ' || (row->>'status')"), "admin suspended");
}

// The reaper's Forget in its own transaction keeps its run id.
TEST_F(DeviceReleaseTest, ReaperForgetKeepsItsRunID) {
  std::string dev = Leased("decommissioned");
  // The check and the forget share one transaction, so the row locked by forgettable can't change
  // before Forget archives and deletes it. The caller picks the reason and the run id, and both
  // must reach the archive unchanged.
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto d = forgettable(ctx, tx, ParsedDevice(dev), Clock(core));
    if (!d) return Fail(d.error());
    return Forget(ctx, tx, "archive-terminal", "run_7", *d, Clock(core));
  }));
  EXPECT_EQ(Archived(dev, "reason || ' ' || reap_run_id"), "archive-terminal run_7");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 0) << "the reaper audits";
}

// Restore brings an active device back dormant, without its system names,
// site or ring, its leases its own again; relisted tags are audited.
TEST_F(DeviceReleaseTest, RestoreAndItsRefusals) {
  SeedTag(ParsedOrg(org), "desks");
  SeedTag(ParsedOrg(org), "gone");
  std::string site = SeedSite(ParsedOrg(org), "north");
  std::string dev = Leased("active");
  // The doubled braces are fmt's escape for the braces of a Postgres array. The device gets two
  // listed tags, one system name, a site, a ring and TLS serving, so that each thing a restore
  // drops or keeps has a value to lose.
  Sql(
      fmt::format("UPDATE devices SET groups = '{{desks,gone,korvel:share:grt_01}}', site_id = "
                  "'{}', ring = 'early', tls_serving = true WHERE id = '{}'",
                  site, dev));
  std::string kid = Value(fmt::format("SELECT kid FROM devices WHERE id = '{}'", dev));
  std::string revoked = Leased("revoked");
  std::string lapsed = Leased("active");
  // Three fates from here on: the first comes back dormant, the second comes back still revoked,
  // and the third loses its lease and can't come back.
  for (const std::string& d : {dev, revoked, lapsed}) {
    ASSERT_TRUE(ForgetDevice(core, ctx, ParsedOrg(org), ParsedDevice(d), "user:u1")) << d;
  }
  // Deleted after the forget, so the archived record names a tag that the org no longer lists.
  // That is what makes the restore list it again.
  Sql(fmt::format("DELETE FROM groups WHERE org_id = '{}' AND name = 'gone'", org));
  Sql(fmt::format("DELETE FROM addr_leases WHERE device_id = '{}'", lapsed));

  ASSERT_TRUE(RestoreDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u2"));
  // concat_ws leaves NULLs out without a trace, so the dashes stand in for a cleared site and
  // ring. The system name is gone from the groups while the key is the one noted before the
  // forget.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', status, groups::text, coalesce(site_id, '-'), "
                              "coalesce(ring, '-'), tls_serving::text, kid) FROM devices WHERE id "
                              "= '{}'",
                              dev)),
            "dormant {desks,gone} - - false " + kid);
  // No hold may be left on a restored device, or its address would still count as one waiting to
  // be given up.
  EXPECT_EQ(
      Count(fmt::format("FROM addr_leases WHERE device_id = '{}' AND held_until IS NOT NULL", dev)),
      0);
  EXPECT_EQ(Rows("devices_archive", dev), 0);
  EXPECT_EQ(Count(fmt::format("FROM groups WHERE org_id = '{}' AND name = 'gone'", org)), 1);
  EXPECT_EQ(LastAudit(ParsedOrg(org)), R"(device.restore {"relisted_tags": ["gone"]})");

  // This device had no tag that went missing, so the audit detail is empty; the relisted_tags
  // member appears only when there is something to tell.
  ASSERT_TRUE(RestoreDevice(core, ctx, ParsedOrg(org), ParsedDevice(revoked), "user:u2"));
  EXPECT_EQ(DevStatus(ParsedDevice(revoked)), "revoked");
  EXPECT_EQ(LastAudit(ParsedOrg(org)), "device.restore {}");

  // Read again after the two restores above, which may change both numbers; the refused restore
  // must leave them alone.
  int64_t gen = Gen(ParsedOrg(org)), lines = AuditLines(ParsedOrg(org));
  Status st = RestoreDevice(core, ctx, ParsedOrg(org), ParsedDevice(lapsed), "user:u2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: the device's address was released; it must enrol again");
  EXPECT_EQ(Rows("devices", lapsed), 0);
  EXPECT_EQ(Rows("devices_archive", lapsed), 1);
  ExpectUntouched(gen, lines);

  // An id that was never archived gives a not-found error, which callers can tell apart from the
  // policy refusal above.
  Status missing = RestoreDevice(core, ctx, ParsedOrg(org), ParsedDevice(NewID("dev")), "user:u2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
}

// Coming back into a tag an egress scope uses: a Tech is refused, an Admin's
// restore tells the org after the commit.
TEST_F(DeviceReleaseTest, RestoreRunsTheMembershipGuard) {
  SeedTag(ParsedOrg(org), "lab", true);
  SeedEgress(ParsedOrg(org), "out", R"({"ips": [], "groups": ["lab"]})");
  std::string dev = Leased("revoked");
  // The tag goes onto the device before the forget, so it is the archived record that carries it
  // back into the egress scope.
  PlaceDevice(ParsedDevice(dev), "user", "lab");
  ASSERT_TRUE(ForgetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1"));

  Status tech =
      RestoreDevice(core, WithActorRole(ctx, "tech"), ParsedOrg(org), ParsedDevice(dev), "user:t1");
  ASSERT_FALSE(tech);
  EXPECT_TRUE(Is(tech.error(), kErrRefused)) << Err(tech);
  EXPECT_EQ(Rows("devices_archive", dev), 1);

  // A dry run passes the guard but leaves the archive row in place, so the real restore below can
  // use the same device.
  ASSERT_TRUE(
      RestoreDevice(core, store::WithDryRun(ctx), ParsedOrg(org), ParsedDevice(dev), "user:u2"));
  EXPECT_TRUE(Notices().empty()) << "a dry run tells no one";
  EXPECT_EQ(Rows("devices_archive", dev), 1);

  ASSERT_TRUE(RestoreDevice(core, WithActorRole(ctx, "admin"), ParsedOrg(org), ParsedDevice(dev),
                            "user:u2"));
  // The list was empty after the dry run, so the single notice comes from the Admin's restore.
  std::vector<testing::Notice> got = Notices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].msg,
      fmt::format("user:u2 put {} into the tag lab, which the egress scope of out uses", dev));
}

// Another device took the archived key: the store's uniqueness refuses.
TEST_F(DeviceReleaseTest, RestoreWhileTheKeyIsTaken) {
  std::string dev = Leased("revoked");
  std::string kid = Value(fmt::format("SELECT kid FROM devices WHERE id = '{}'", dev));
  ASSERT_TRUE(ForgetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1"));
  // Forgetting deleted the original row, which left its key free in devices. The newcomer takes
  // it, and the conflict shows only when the restore tries to put the old row back.
  std::string other = SeedDevice(ParsedOrg(org), "newcomer");
  Sql(fmt::format("UPDATE devices SET kid = '{}' WHERE id = '{}'", kid, other));
  Status st = RestoreDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1");
  ASSERT_FALSE(st);
  // The error comes from a constraint in the database and not from a policy check, so it must not
  // be reported as a refusal. The failed restore also keeps the archive row.
  EXPECT_FALSE(Is(st.error(), kErrRefused)) << Err(st);
  EXPECT_EQ(Rows("devices_archive", dev), 1);
}

// Release: only a revoked or suspended device; a suspended one is revoked
// first; the key is retired for good, and the home hears of it.
TEST_F(DeviceReleaseTest, Release) {
  std::string active = Leased("active");
  Status st = ReleaseDevice(core, ctx, ParsedOrg(org), ParsedDevice(active), "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: device is active: only a revoked or suspended device is released "
            "for reuse (`device revoke` or `device suspend` it first)");

  std::string dev = Leased("suspended");
  Sql(fmt::format("UPDATE devices SET hostname = 'box' WHERE id = '{}'", dev));
  std::string kid = Value(fmt::format("SELECT kid FROM devices WHERE id = '{}'", dev));
  std::string fp = SeedCert(ParsedDevice(dev), "live");
  // A live tech certificate minted for the machine's key is cut with it.
  std::string mint_fp = HexEncode(RandomBytes(32));
  // The mint is tied to the machine by its key and has no device id, so release has to find it
  // through kid. Issued 5 minutes ago and valid for another hour, it counts as live.
  Sql(fmt::format(
      "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, id, "
      "state) VALUES ('{}', 'usr_1', '{}', '{}', now() - interval '5 minutes', now() + interval "
      "'1 hour', 'fix', '{}', 'live')",
      org, kid, mint_fp, NewID("tmt")));
  int64_t lines = AuditLines(ParsedOrg(org));
  ASSERT_TRUE(ReleaseDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1"));
  EXPECT_EQ(Reason(mint_fp), "device-release");
  EXPECT_EQ(Value(fmt::format("SELECT state FROM tech_mints WHERE cert_fp = '{}'", mint_fp)),
            "revoked");
  // One line for the revoke that a suspended device gets first and one for the release itself; the
  // query below checks that they come in that order.
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines + 2);
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = "
                              "'{}' AND subject = '{}'",
                              org, dev)),
            "device.revoke,device.release");
  EXPECT_EQ(LastAudit(ParsedOrg(org)),
            fmt::format(R"(device.release {{"kid": "{}", "name": "d", "hostname": "box", )"
                        R"("tech_certs_cut": 1}})",
                        kid));
  // The revoke step also ended the device's own certificate. Had it stayed live, the forget within
  // the release would have been refused.
  EXPECT_EQ(CertState(fp), "revoked");
  EXPECT_EQ(Archived(dev, "reason || ' ' || (row->>'status')"), "released revoked");
  EXPECT_EQ(Value(fmt::format("SELECT device_id || ' ' || retired_by FROM retired_keys WHERE "
                              "org_id = '{}' AND kid = '{}'",
                              org, kid)),
            dev + " user:u1");
  // Exactly one notice, for the key and with no user, even though the release ran both a revoke
  // and a forget.
  EXPECT_EQ(home_notices, (std::vector<std::string>{org + " " + kid + " "}));

  // The leases are still held, yet the released key never comes back.
  EXPECT_GT(Count(fmt::format("FROM addr_leases WHERE device_id = '{}'", dev)), 0);
  // With the leases still there, a lost address can't be the cause: the refusal comes from the
  // retired key alone.
  Status again = RestoreDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            fmt::format("refused by policy: device {} was released for reuse: its key is retired, "
                        "and the machine joins again with a fresh key",
                        dev));
}

TEST_F(DeviceReleaseTest, ForgottenListing) {
  std::vector<std::string> devs;
  for (int i = 0; i < 3; ++i) {
    devs.push_back(Leased("revoked"));
    ASSERT_TRUE(ForgetDevice(core, ctx, ParsedOrg(org), ParsedDevice(devs.back()), "user:u1"));
  }
  // Distinct archive times, oldest first; the middle one's lease is gone.
  for (int i = 0; i < 3; ++i) {
    // With 3 - i the devices were archived 3, 2 and 1 hours ago, so devs[2] is the newest and the
    // listing must return them in reverse order of creation.
    Sql(
        fmt::format("UPDATE devices_archive SET archived_at = now() - interval '{} hours' WHERE "
                    "id = '{}'",
                    3 - i, devs[i]));
  }
  Sql(fmt::format("DELETE FROM addr_leases WHERE device_id = '{}'", devs[1]));
  // A second lease held well past the 30 days of the first, so the device has two different holds
  // to choose from.
  SeedLease(ParsedDevice(devs[2]), "10.9.0.9", "now() + interval '90 days'");

  auto all = ListForgottenDevices(core, ctx, ParsedOrg(org), "", 100);
  ASSERT_TRUE(all) << Err(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, devs[2]);
  EXPECT_EQ((*all)[1].id, devs[1]);
  EXPECT_EQ((*all)[2].id, devs[0]);
  EXPECT_TRUE((*all)[0].restorable);
  EXPECT_FALSE((*all)[1].restorable);
  EXPECT_FALSE((*all)[1].held_until.has_value());
  ASSERT_TRUE((*all)[0].held_until.has_value());
  // 60 days lies between the two holds of 30 and 90 days, so the check passes only if the later
  // one is reported.
  EXPECT_GT(*(*all)[0].held_until, Clock(core) + std::chrono::hours(24 * 60)) << "the latest hold";
  EXPECT_EQ((*all)[0].status, "revoked");
  EXPECT_EQ((*all)[0].reason, "admin");

  // Both devs[1] and devs[0] are older than the cursor; the limit of 1 must keep the newer of
  // them. The cursor's own device isn't repeated.
  auto page = ListForgottenDevices(core, ctx, ParsedOrg(org), devs[2], 1);
  ASSERT_TRUE(page) << Err(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].id, devs[1]);
  // Paging past the end gives an empty list, which is how a caller learns that there are no more.
  auto past_oldest = ListForgottenDevices(core, ctx, ParsedOrg(org), devs[0], 100);
  ASSERT_TRUE(past_oldest) << Err(past_oldest);
  EXPECT_TRUE(past_oldest->empty());

  // An unknown cursor is an error and not an empty page, so it can't be mistaken for the end of
  // the list.
  const std::string unknown = NewID("dev");
  auto bad = ListForgottenDevices(core, ctx, ParsedOrg(org), unknown, 100);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "before: no forgotten device " + unknown);
}

// Records written when the JSON members were stored as base64 text.
TEST(DeviceReleaseArchive, DecodesOlderRecords) {
  const std::string b64 = StdB64Encode(AsBytes(R"({"hostname":"box"})"));
  const std::string not_json = StdB64Encode(AsBytes("plain"));
  struct Case {
    std::string name;
    std::string agent;  // the archived member's JSON
    std::string want;   // the decoded member's text
  };
  // Only base64 whose content is JSON gets unwrapped. The second case decodes to the word plain,
  // which isn't JSON, so the member keeps its stored text, quotes included; the last two must come
  // through unchanged as well.
  const std::vector<Case> cases = {
      {"base64 of JSON", "\"" + b64 + "\"", R"({"hostname":"box"})"},
      {"base64 of something else", "\"" + not_json + "\"", "\"" + not_json + "\""},
      {"a plain object", R"({"hostname":"box"})", R"({"hostname":"box"})"},
      {"text that isn't base64", R"("not base64!")", R"("not base64!")"},
  };
  for (const Case& tc : cases) {
    // The argument {0} is used four times, so agent, health, have and last_claim all get the same
    // input and must be decoded by the same rule.
    auto d = archivedDevice(fmt::format(
        R"({{"id":"dev_x","kind":"endpoint","agent":{0},"health":{0},"have":{0},"last_claim":{0}}})",
        tc.agent));
    ASSERT_TRUE(d) << tc.name << ": " << Err(d);
    EXPECT_EQ(d->agent.text, tc.want) << tc.name;
    EXPECT_EQ(d->health.text, tc.want) << tc.name;
    // These two are optional and must be present before the lines below read through them.
    ASSERT_TRUE(d->have && d->last_claim) << tc.name;
    EXPECT_EQ(d->have->text, tc.want) << tc.name;
    EXPECT_EQ(d->last_claim->text, tc.want) << tc.name;
  }
  // A member of the wrong type fails the whole decode instead of leaving a device with an empty
  // id.
  EXPECT_FALSE(archivedDevice(R"({"id": 7})"));
}

}  // namespace device_release_test
}  // namespace korvel::core
