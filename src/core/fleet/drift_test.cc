/*
 * Checks the band bounds and the report texts on values built by hand, then runs the report
 * against stored devices, trust documents and sent-document records. The fixture's now is the
 * reference time, and check-ins, sends and offers are placed relative to it. Read runs driftReport
 * without writing, while TrackDrift writes, and Rows shows what the writing left behind. Some
 * tests change rows directly through SQL to reach a state that would otherwise take several runs.
 */
#include "core/fleet/drift.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/core.h"
#include "core/fleet/overview.h"
#include "core/fleet/test_health_fixture.h"
#include "core/org/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Err;

// Most cases sit exactly on a bound or one second below it, so turning a < into <= in ageBucket
// fails here.
TEST(DriftBands, HalfOpenBounds) {
  const Time now = FromUnixSeconds(1'800'000'000);
  struct Case {
    std::optional<std::chrono::microseconds> age;
    int want;
  };
  const std::vector<Case> cases = {
      {std::chrono::microseconds(0), 0},
      {minutes(15) - seconds(1), 0},
      {minutes(15), 1},
      {hours(2) - seconds(1), 1},
      {hours(2), 2},
      {hours(24), 3},
      {hours(24 * 7) - seconds(1), 3},
      {hours(24 * 7), 4},
      {std::nullopt, 5},
  };
  for (const Case& tc : cases) {
    std::optional<Time> seen;
    if (tc.age) seen = now - *tc.age;
    // The -1 marks the never-seen case in a failure message.
    EXPECT_EQ(ageBucket(seen, now), tc.want) << (tc.age ? tc.age->count() : -1);
  }
}

// Needs no store: both functions read only the Convergence they are given.
TEST(DriftFindings, StragglersAndSummary) {
  Convergence r;
  // The labels are set by hand because Summary prints the bucket's own seen text rather than
  // looking it up by position.
  for (std::string_view b : {"<15m", "<2h", "<24h", "<7d", ">=7d", "never"})
    r.buckets.push_back({.seen = std::string(b)});
  EXPECT_EQ(Summary(r), "");
  EXPECT_FALSE(StragglerFinding(r));

  // Only the first and last bands get counts, so the summary must skip the four between them
  // without leaving stray separators.
  r.buckets[0].converged = 3;
  r.buckets[0].drifting = 11;
  r.buckets[5].unknown = 1;
  EXPECT_EQ(Summary(r),
            "<15m: 3 converged, 11 drifting, 0 unknown; never: 0 converged, 0 drifting, 1 unknown");

  const Time t0 = FromUnixSeconds(1'800'000'000);
  // Eleven is one more than the finding lists, which forces the closing "and 1 more". Offers one
  // second apart give each entry its own time, so a swapped or repeated entry shows.
  for (int i = 0; i < 11; ++i)
    r.stragglers.push_back({.id = fmt::format("dev_{:02}", i),
                            .kind = "endpoint",
                            .docs = {"config", "trust"},
                            .since = t0 + seconds(i),
                            .last_seen = t0 + hours(2)});
  auto f = StragglerFinding(r);
  ASSERT_TRUE(f);
  std::string listed;
  for (int i = 0; i < 10; ++i)
    listed += fmt::format("{}endpoint dev_{:02} (config,trust, offered {})", i ? "; " : "", i,
                          FormatRFC3339(t0 + seconds(i)));
  EXPECT_EQ(*f, (Finding{.code = "not_converging",
                         .severity = "problem",
                         .detail = "11 devices keep checking in without applying what control "
                                   "sent: " +
                                   listed + "; and 1 more",
                         .next = "look at the devices' last_apply and events (rolled_back, failed) "
                                 "for why the apply doesn't take",
                         .Subject = "org"}));
}

class DriftTest : public testing::HealthFixture {
 protected:
  void SetUp() override {
    HealthFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before the org is seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
  }
  // The callback can return only a Status, so the report comes out through the captured variable.
  Result<Convergence> Read(const std::string& o) {
    Convergence out;
    KORVEL_TRY(core.DB->InOrg(ctx, o, [&](store::Tx& tx) -> Status {
      out = KORVEL_TRY(driftReport(ctx, tx, now, false));
      return Ok();
    }));
    return out;
  }
  // (kind, drift_since, offered_at or "none") of the device's drift rows by kind.
  std::string Rows(const std::string& dev) {
    // string_agg over no rows is null, and the outer coalesce turns that into an empty text, which
    // is how the tests see that no row is left. Converting to UTC keeps the times independent of
    // the session's time zone.
    return Value(fmt::format(
        "SELECT coalesce(string_agg(kind || ' ' || to_char(drift_since AT TIME ZONE 'UTC', "
        "'HH24:MI') || ' ' || coalesce(to_char(offered_at AT TIME ZONE 'UTC', 'HH24:MI'), "
        "'none'), '; ' ORDER BY kind), '') FROM device_drift WHERE device_id = '{}'",
        dev));
  }
  std::string org;
};

TEST_F(DriftTest, BandsAndComparedKinds) {
  // The org has no devices yet, so the failure can come only from the missing trust document.
  auto none = Read(org);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("core: no current trust doc: ")) << Err(none);
  Trust(ParsedOrg(org), 4, now - H(3));

  // Never seen without a have: unknown in "never"; with one: compared.
  Device(ParsedOrg(org), "n1");
  std::string n2 = Device(ParsedOrg(org), "n2");
  // Matching the current epoch 4 with no sent documents makes this device converged, though it was
  // never seen.
  SetHave(ParsedDevice(n2), R"({"trust":4})");
  // Exactly 15 minutes: "<2h". Trust behind with no sent documents: drifting.
  std::string behind = Device(ParsedOrg(org), "b");
  Seen(ParsedDevice(behind), now - Min(15));
  SetHave(ParsedDevice(behind), R"({"trust":3,"cert":"c1"})");
  // A kind without a sent-document row isn't compared, whatever is reported;
  // one with a row is (splash-tls as the machine spells it).
  std::string d7 = Device(ParsedOrg(org), "w");
  // Exactly seven days is already ">=7d".
  Seen(ParsedDevice(d7), now - D(7));
  SetHave(ParsedDevice(d7), R"({"trust":4,"nft":"other","splash-tls":"s1","placement":"p"})");
  Sent(ParsedOrg(org), ParsedDevice(d7), "splash-tls", "s1", now - H(5));
  // Placement isn't among the kinds driftReport compares, so p against p2 doesn't count and the
  // device stays converged.
  Sent(ParsedOrg(org), ParsedDevice(d7), "placement", "p2", now - H(5));
  std::string d2 = Device(ParsedOrg(org), "x");
  Seen(ParsedDevice(d2), now - H(2));
  SetHave(ParsedDevice(d2), R"({"trust":4})");
  // The device reports no config while one was recorded as sent, which counts as drift, not as
  // unknown.
  Sent(ParsedOrg(org), ParsedDevice(d2), "config", "cfg", now - H(5));
  // Not active: in no band.
  for (std::string_view st : {"suspended", "dormant", "pending", "revoked"}) {
    std::string id = Device(ParsedOrg(org), "s", "endpoint", fmt::format("status = '{}'", st));
    // Behind on trust and never seen, so counting one of these would raise drifting in "never"
    // above zero.
    SetHave(ParsedDevice(id), R"({"trust":1})");
  }

  auto r = Read(org);
  ASSERT_TRUE(r) << Err(r);
  std::vector<AgeBucket> want = {{"<15m", 0, 0, 0}, {"<2h", 0, 1, 0},  {"<24h", 0, 1, 0},
                                 {"<7d", 0, 0, 0},  {">=7d", 1, 0, 0}, {"never", 1, 0, 1}};
  EXPECT_EQ(r->buckets, want);
  EXPECT_EQ(Summary(*r),
            "<2h: 0 converged, 1 drifting, 0 unknown; <24h: 0 converged, 1 drifting, 0 unknown; "
            ">=7d: 1 converged, 0 drifting, 0 unknown; never: 1 converged, 0 drifting, 1 unknown");
  // Two devices drift here, yet a read without writing must leave no row.
  EXPECT_EQ(Count(fmt::format("FROM device_drift WHERE org_id = '{}'", org)), 0);

  // A have that doesn't decode fails the whole report.
  SetHave(ParsedDevice(n2), R"({"trust":"four"})");
  auto bad = Read(org);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("device " + n2 + ": have: ")) << Err(bad);
}

// Follows one drift row through its life, with runs at 12:00, 13:00 and 14:00: created without an
// offer, given one, kept across a newer send, untouched by a failed run and finally deleted.
TEST_F(DriftTest, TrackDriftKeepsSinceAndOffer) {
  Trust(ParsedOrg(org), 2, now - H(10));
  std::string dev = Device(ParsedOrg(org), "d");
  // Trust matches, so config is the only kind that drifts.
  SetHave(ParsedDevice(dev), R"({"trust":2,"config":"old"})");
  Sent(ParsedOrg(org), ParsedDevice(dev), "config", "new", now - H(2));
  Seen(ParsedDevice(dev), now - H(3));  // not seen since the send: no offer yet

  const Time t0 = now;
  auto r = TrackDrift(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(Rows(dev), "config 12:00 none");

  // Seen after the send: the offer is that check-in, and stays once recorded.
  now = t0 + H(1);
  // Checked in at 12:50, after the send at 10:00.
  Seen(ParsedDevice(dev), now - Min(10));
  ASSERT_TRUE(TrackDrift(core, ctx, ParsedOrg(org)));
  EXPECT_EQ(Rows(dev), "config 12:00 12:50");
  now = t0 + H(2);
  // Sent again at 13:30 and seen at 13:55. Working the offer out afresh would give 13:55 and a gap
  // of zero, and the device would never become a straggler.
  Sent(ParsedOrg(org), ParsedDevice(dev), "config", "newer", now - Min(30));
  Seen(ParsedDevice(dev), now - Min(5));
  r = TrackDrift(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(Rows(dev), "config 12:00 12:50");
  // Only the two times are carried over; the fingerprints in the row follow the latest comparison.
  EXPECT_EQ(Value(fmt::format("SELECT desired_fp FROM device_drift WHERE device_id = '{}'", dev)),
            "newer");
  // Seen 5 minutes ago, 65 minutes after the offer: past the default hour.
  ASSERT_EQ(r->stragglers.size(), 1u);
  // The straggler's since is the offer at 12:50, not the start of the drift at 12:00.
  EXPECT_EQ(r->stragglers[0], (Straggler{.id = dev,
                                         .kind = "endpoint",
                                         .docs = {"config"},
                                         .since = t0 + minutes(50),
                                         .last_seen = now - minutes(5)}));

  // A failed report writes nothing: the trust epoch moves and another
  // device's have breaks in the same run.
  Sql(fmt::format("UPDATE trust_docs SET epoch = 3 WHERE org_id = '{}'", org));
  std::string broken = Device(ParsedOrg(org), "zz");
  SetHave(ParsedDevice(broken), "[]");
  EXPECT_FALSE(TrackDrift(core, ctx, ParsedOrg(org)));
  // Epoch 3 makes this device drift on trust too. If it is handled before the broken one, its
  // trust row is already written when the run fails, so only a rollback leaves the config row
  // alone.
  EXPECT_EQ(Rows(dev), "config 12:00 12:50");

  // Converged again: the row goes.
  Sql(fmt::format("UPDATE trust_docs SET epoch = 2 WHERE org_id = '{}'", org));
  // A device without a have counts as unknown, so the run can finish again.
  Sql(fmt::format("UPDATE devices SET have = NULL WHERE id = '{}'", broken));
  SetHave(ParsedDevice(dev), R"({"trust":2,"config":"newer"})");
  ASSERT_TRUE(TrackDrift(core, ctx, ParsedOrg(org)));
  EXPECT_EQ(Rows(dev), "");
}

// Each case stores its own offer and reads without writing, so the two limits can be tested to the
// minute.
TEST_F(DriftTest, StragglerNeedsARecentCheckInLongAfterTheOffer) {
  Trust(ParsedOrg(org), 1, now - H(10));
  // The setting is stored as JSON, hence the inner quotes. Thirty minutes also differs from the
  // built-in hour, so the first case passes only if the setting is used.
  SetSetting(ParsedOrg(org), "drift_alarm_after", "\"30m\"");
  struct Case {
    std::chrono::minutes seen_ago;
    std::chrono::minutes offered_before_seen;
    bool straggler;
  };
  const std::vector<Case> cases = {
      {Min(10), Min(30), true},   // offered exactly drift_alarm_after before the check-in
      {Min(10), Min(29), false},  // not yet
      {Min(45), Min(60), true},   // 45 minutes still counts
      {Min(46), Min(60), false},
  };
  for (const Case& tc : cases) {
    std::string dev = Device(ParsedOrg(org), "s");
    SetHave(ParsedDevice(dev), R"({"trust":1,"cert":"a"})");
    // Sent long before the check-in, so without the stored row below the offer would be the
    // check-in itself and no case would give a straggler.
    Sent(ParsedOrg(org), ParsedDevice(dev), "cert", "b", now - H(9));
    Time seen = now - tc.seen_ago;
    Seen(ParsedDevice(dev), seen);
    // For the first case this puts the check-in 10 minutes ago and the offer 40 minutes ago, a gap
    // of exactly 30.
    Sql(fmt::format(
        "INSERT INTO device_drift (org_id, device_id, kind, desired_fp, observed_fp, drift_since, "
        "offered_at) VALUES ('{}', '{}', 'cert', 'b', 'a', {}, {})",
        org, dev, T(now - H(9)), T(seen - tc.offered_before_seen)));
    auto r = Read(org);
    ASSERT_TRUE(r) << Err(r);
    bool found = false;
    for (const Straggler& s : r->stragglers) found = found || s.id == dev;
    EXPECT_EQ(found, tc.straggler) << tc.seen_ago.count() << " " << tc.offered_before_seen.count();
    // driftReport skips suspended devices, so the next case's report covers only its own device.
    Sql(fmt::format("UPDATE devices SET status = 'suspended' WHERE id = '{}'", dev));
  }
}

// The same comparison reached through OrgOverview, whose convergence holds plain totals rather
// than bands.
TEST_F(DriftTest, OverviewReadsWithoutWriting) {
  Trust(ParsedOrg(org), 1, now - H(1));
  std::string dev = Device(ParsedOrg(org), "o");
  Seen(ParsedDevice(dev), now - Min(1));
  // Epoch 0 against the current 1 makes trust drift, which is enough to count the device.
  SetHave(ParsedDevice(dev), R"({"trust":0})");
  // Reads the fixture's now at each call, so the overview measures ages from the same time as the
  // seeded check-in.
  core.Now = [this] { return now; };
  auto got = OrgOverview(core, ctx, ParsedOrg(org), {Role::kViewer}, false);
  ASSERT_TRUE(got) << Err(got);
  EXPECT_EQ(got->convergence.drifting, 1);
  EXPECT_EQ(got->convergence.converged, 0);
  EXPECT_EQ(Count(fmt::format("FROM device_drift WHERE org_id = '{}'", org)), 0);
}

}  // namespace
}  // namespace korvel::core
