/*
 * Checks the identity notes against a real database: the hourly counts, the audit lines and the
 * log lines they leave. The fixture's Checkin and Blocked load the device first and then run the
 * note in an org transaction, as a check-in would, while Activity and Audits turn the resulting
 * rows into one string to compare. Times are fixed instants passed as now, so the hour borders
 * don't depend on the clock. The last test overlaps two transactions to show that the count stays
 * exact and one audit line is written.
 */
#include "core/netpolicy/identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>

#include "base/log.h"
#include "base/test_ids.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "store/db/devices.h"
#include "store/db/query_testing.h"
#include "store/pool.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
using store::db::qtest::At;
using testing::Err;

namespace identity_test {

// The identity lines logged while it lives, without their time stamps.
class Lines {
 public:
  // The sink gets a raw pointer to this object, so the destructor has to take it out again before
  // the lines are gone.
  Lines() { SetLogSink(&Lines::Sink, this); }
  ~Lines() { SetLogSink(nullptr, nullptr); }
  // Returns a copy made under the lock, so the caller can read it while more lines come in.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Static because the sink is a plain function with a context pointer, which is cast back to the
  // object here.
  static void Sink(void* self, std::string_view line) {
    auto* l = static_cast<Lines*>(self);
    // Keeps the text from "identity: " on, which drops the time stamp before it; lines without
    // that mark are ignored.
    size_t at = line.find("identity: ");
    if (at == std::string_view::npos) return;
    std::lock_guard lock(l->mu_);
    l->lines_.emplace_back(line.substr(at));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Stands in for the fingerprint function: "old-pem" gives "fp-old-pem". The result never equals
// the row's random fp, so a match proves that the PEM was used.
std::string FakeFP(std::string_view pem) { return "fp-" + std::string(pem); }

}  // namespace identity_test

class IdentityTest : public testing::NetPolicyFixture {
 protected:
  // The device is copied out of the transaction. A failed load is recorded as a test failure and
  // an empty device is returned, so the test itself goes on.
  db::Device Load(const std::string& org, const std::string& id) {
    db::Device d;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      d = KORVEL_TRY(db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(id)}));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return d;
  }
  // Replaces the whole stored agent report with one that holds only the hostname.
  void SetHostname(const std::string& id, std::string_view host) {
    Sql(fmt::format("UPDATE devices SET agent = '{{\"hostname\":\"{}\"}}' WHERE id = '{}'", host,
                    id));
  }
  // Loads the device as stored before the check-in, which is what the comparison of hostnames
  // needs. Nothing here stores the new hostname, so a test that wants it remembered calls
  // SetHostname itself.
  Status Checkin(const std::string& org, const std::string& id, std::string_view host, Time now) {
    db::Device d = Load(org, id);
    return core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return NoteCheckinIdentity(ctx, tx, host, now, d);
    });
  }
  // fp is a reported fingerprint in FakeFP's form, not the one Cert returns.
  Status Blocked(const std::string& org, const std::string& id, std::string_view fp, Time now) {
    db::Device d = Load(org, id);
    return core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return NoteBlockedCert(ctx, tx, fp, identity_test::FakeFP, now, d);
    });
  }
  // "<UTC hour> <replays> <checkins> <blocked>" per row of the device, by hour.
  std::string Activity(const std::string& device) {
    // A device without rows gives the empty string, which the tests use to show that nothing was
    // counted. The hour is converted to UTC in the query, so the session's zone doesn't alter the
    // text.
    return Value(fmt::format(
        "SELECT coalesce(string_agg(to_char(hour AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') || ' ' "
        "|| replays || ' ' || checkins || ' ' || blocked_cert_checkins, '; ' ORDER BY hour), '') "
        "FROM identity_activity WHERE device_id = '{}'",
        device));
  }
  // The audit lines of the verb about the device, details joined by "; ".
  std::string Audits(const std::string& device, std::string_view verb) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(actor || ' ' || detail::text, '; ' ORDER BY id), '') FROM "
        "audit WHERE subject = '{}' AND verb = '{}'",
        device, verb));
  }
  // A certificate of the device whose PEM is pem, in a state, expiring in
  // `days`; its row fingerprint.
  std::string Cert(std::string_view org, const std::string& device, std::string_view pem,
                   std::string_view state, int days) {
    // Certificates of one org share a CA; a new one is seeded only for the first certificate or
    // when the org changes.
    if (ca_.empty() || ca_org_ != org) {
      ca_ = SeedCA(ParsedOrg(org), "active", "");
      ca_org_ = org;
    }
    // 32 random bytes as hex, unrelated to the PEM. It keys the row and is what Block expects.
    std::string fp = HexEncode(RandomBytes(32));
    Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, "
        "networks, groups, not_before, not_after, issuance_path, state, pem) VALUES ('{}', "
        "'{}', '{}', '{}', 'endpoint', '\\x01', '{{}}', '{{}}', now(), now() + interval '{} "
        "days', 'checkin', '{}', '{}')",
        fp, org, ca_, device, days, state, pem));
    return fp;
  }
  // Takes the row's fp as returned by Cert; a value from FakeFP would list a certificate that no
  // row has.
  void Block(std::string_view org, const std::string& fp, std::string_view reason) {
    Sql(fmt::format(
        "INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES ('{}', '{}', '{}', "
        "now() + interval '1 day')",
        org, fp, reason));
  }
  std::string KidOf(const std::string& device) {
    return Value(fmt::format("SELECT kid FROM devices WHERE id = '{}'", device));
  }

  std::string ca_, ca_org_;
};

TEST(IdentityHour, TruncatesInUTC) {
  // The process's zone is not UTC and not a whole hour off it: the hour is
  // still the UTC one.
  const char* old = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may not survive the setenv below.
  std::string saved = old ? old : "";
  setenv("TZ", "Pacific/Chatham", 1);
  // Makes the C library read TZ again; it is called once more after the old value is put back.
  tzset();
  // The last second fraction of an hour, the first instant of the next, and an offset of a half
  // hour: 23:30 minus 5:30 is exactly 18:00 UTC.
  struct Case {
    std::string at, hour;
  } cases[] = {
      {"2026-03-01T10:59:59.999999Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T11:00:00Z", "2026-03-01T11:00:00Z"},
      {"2026-03-01T23:30:00+05:30", "2026-03-01T18:00:00Z"},
  };
  for (const Case& tc : cases) EXPECT_EQ(FormatRFC3339(IdentityHour(At(tc.at))), tc.hour) << tc.at;
  // A variable that wasn't set is removed again rather than left as an empty string, which would
  // be a different setting.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(IdentityTest, ReplaysCountPerHourWithOneAuditLine) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "box");
  identity_test::Lines lines;

  // No device is seeded with this key, so the call must succeed and yet leave neither a count nor
  // an audit line.
  ASSERT_TRUE(RecordReplay(core, ctx, org, ParsedKey(store::db::qtest::Kid(999999)),
                           At("2026-03-01T10:00:00Z")));
  EXPECT_EQ(AuditLines(org), 0);
  EXPECT_EQ(Count(fmt::format("FROM identity_activity WHERE org_id = '{}'", org)), 0);

  // Three replays fall in the hour from 10:00, up to its last second, and the fourth opens the
  // hour from 11:00.
  for (const char* t : {"2026-03-01T10:05:00Z", "2026-03-01T10:20:00Z", "2026-03-01T10:59:59Z",
                        "2026-03-01T11:00:00Z"})
    ASSERT_TRUE(RecordReplay(core, ctx, org, ParsedKey(KidOf(dev)), At(t)));
  // The columns are replays, check-ins and blocked certificates: 3 and 1 replays, with the other
  // two counters untouched.
  EXPECT_EQ(Activity(dev), "2026-03-01 10:00 3 0 0; 2026-03-01 11:00 1 0 0");
  EXPECT_EQ(Audits(dev, "device.identity_replay"),
            R"(system:checkin {"hour": "2026-03-01T10:00:00Z"}; )"
            R"(system:checkin {"hour": "2026-03-01T11:00:00Z"})");
  auto got = lines.Get();
  // Every counted replay is logged, audited or not; the unknown key logged nothing. The third line
  // therefore carries the count 3.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], fmt::format("identity: org {} device {} (box): signed replay refused (3 this "
                                "hour)",
                                org, dev));
}

// Both boxes' check-ins land in the rows of UTC hours even when the
// database session runs in a zone a quarter hour off.
TEST_F(IdentityTest, HoursInUTCWhateverTheServerZone) {
  // In March this zone is 13:45 ahead of UTC. Hours cut in it would put 10:59:59Z and 11:00:00Z
  // together (00:44:59 and 00:45 local) and 11:44Z apart (01:29), giving counts of 2 and 1 instead
  // of the 1 and 2 expected below.
  auto zoned = store::Store::Open(ctx, db().control_url,
                                  {.session_params = {{"TimeZone", "Pacific/Chatham"}}});
  ASSERT_TRUE(zoned) << Err(zoned);
  // The fixture's store is closed and replaced, so the seeding and check-ins that go through
  // core.DB run in sessions of the other zone.
  core.DB->Close();
  core.DB = std::make_shared<store::Store>(std::move(*zoned));
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "box");
  ASSERT_TRUE(Checkin(org.Text(), dev, "", At("2026-03-01T10:59:59Z")));
  ASSERT_TRUE(Checkin(org.Text(), dev, "", At("2026-03-01T11:00:00Z")));
  ASSERT_TRUE(Checkin(org.Text(), dev, "", At("2026-03-01T11:44:00Z")));
  EXPECT_EQ(Activity(dev), "2026-03-01 10:00 0 1 0; 2026-03-01 11:00 0 2 0");
}

TEST_F(IdentityTest, HostnameChangesAndDuplicates) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "box");
  std::string twin = SeedDevice(org, "twin");
  // twin has web1 stored before the box reports it, so the very first check-in already finds a
  // duplicate.
  SetHostname(twin, "web1");
  identity_test::Lines lines;

  // The first hostname reported: no change line, but the duplicate search.
  ASSERT_TRUE(Checkin(org.Text(), dev, "web1", At("2026-03-01T10:00:00Z")));
  EXPECT_EQ(Audits(dev, "device.hostname_changed"), "");
  // The keys come back in jsonb order, shorter first, so other stands before hostname although the
  // record declares them the other way round.
  EXPECT_EQ(Audits(dev, "device.hostname_duplicate"),
            fmt::format(R"(system:checkin {{"other": "{}", "hostname": "web1"}})", twin));

  // Unchanged: nothing searched, though a third device took the name since.
  SetHostname(dev, "web1");
  std::string third = SeedDevice(org, "third");
  SetHostname(third, "web1");
  ASSERT_TRUE(Checkin(org.Text(), dev, "web1", At("2026-03-01T10:01:00Z")));
  // Still the one line about twin: the stored name equals the reported one, so third is never
  // looked for.
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE subject = '{}' AND verb = "
                              "'device.hostname_duplicate'",
                              dev)),
            1);

  // A change is audited; an empty report only counts.
  ASSERT_TRUE(Checkin(org.Text(), dev, "web2", At("2026-03-01T10:02:00Z")));
  EXPECT_EQ(Audits(dev, "device.hostname_changed"),
            R"(system:checkin {"to": "web2", "from": "web1"})");
  ASSERT_TRUE(Checkin(org.Text(), dev, "", At("2026-03-01T10:03:00Z")));
  // All four check-ins count, including the unchanged and the empty one.
  EXPECT_EQ(Activity(dev), "2026-03-01 10:00 0 4 0");
  auto got = lines.Get();
  // One line for the duplicate and one for the change. web2 is used by no other device, so the
  // change brings no second duplicate line.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], fmt::format("identity: org {} device {} (box): hostname \"web1\" is also "
                                "reported by {} (twin)",
                                org, dev, twin));
  EXPECT_EQ(got[1], fmt::format("identity: org {} device {} (box): hostname \"web1\" -> \"web2\"",
                                org, dev));
}

TEST_F(IdentityTest, AtMostTenDuplicatesLowestIds) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "box");
  std::vector<std::string> live;
  // Two more than the limit of ten, so the cut is visible.
  for (int i = 0; i < 12; ++i) {
    std::string id = SeedDevice(org, fmt::format("o{}", i));
    SetHostname(id, "shared");
    live.push_back(id);
  }
  int n = 0;
  // The devices in these four states carry the same hostname but aren't live, so none may appear
  // or use up one of the ten places.
  for (const char* status : {"revoked", "decommissioned", "moved", "forgotten"}) {
    std::string id = SeedDevice(org, status);
    SetHostname(id, "shared");
    // Ids that sort first: the search must skip them, not merely run out.
    Sql(fmt::format("UPDATE devices SET status = '{}', id = 'dev_{:0>26}' WHERE id = '{}'", status,
                    ++n, id));
  }
  ASSERT_TRUE(Checkin(org.Text(), dev, "shared", At("2026-03-01T10:00:00Z")));
  // Ids are compared as text, so sorting the strings gives the order in which the search should
  // pick them.
  std::sort(live.begin(), live.end());
  std::string others = Value(fmt::format(
      "SELECT string_agg(detail->>'other', ',' ORDER BY id) FROM audit WHERE subject = '{}' AND "
      "verb = 'device.hostname_duplicate'",
      dev));
  // The audit lines are read in the order they were written, so this checks the order of the ten
  // as well as the choice.
  EXPECT_EQ(others, fmt::format("{}", fmt::join(live.begin(), live.begin() + 10, ",")));
}

TEST_F(IdentityTest, BlockedCertOnlyOwnTagsRemoved) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "box");
  std::string other = SeedDevice(org, "other");
  // Each certificate but the last misses one condition: live rather than superseded, blocklisted
  // for another reason, not blocklisted, or owned by another device. Only old-pem meets them all.
  Cert(org, dev, "live-pem", "live", 30);
  Block(org, Cert(org, dev, "revoked-pem", "superseded", 10), "revoked");
  Cert(org, dev, "unlisted-pem", "superseded", 9);
  Block(org, Cert(org, other, "others-pem", "superseded", 8), "tags-removed");
  Block(org, Cert(org, dev, "old-pem", "superseded", 7), "tags-removed");

  // The cases that must not count come first, so an empty Activity proves that not even a row of
  // zeros was made. The matching one comes twice to show the count rising to 2.
  struct Case {
    std::string fp;
    bool counts;
  } cases[] = {
      {"", false},
      {"fp-live-pem", false},
      {"fp-revoked-pem", false},
      {"fp-unlisted-pem", false},
      {"fp-others-pem", false},
      {"fp-old-pem", true},
      {"fp-old-pem", true},
  };
  int want = 0;
  for (const Case& tc : cases) {
    ASSERT_TRUE(Blocked(org.Text(), dev, tc.fp, At("2026-03-01T10:00:00Z"))) << tc.fp;
    if (tc.counts) ++want;
    std::string act = Activity(dev);
    EXPECT_EQ(act, want ? fmt::format("2026-03-01 10:00 0 0 {}", want) : "") << tc.fp;
  }
  // Two counted check-ins in one hour, one audit line. Its fp is the reported value, not the row's
  // hex one.
  EXPECT_EQ(Audits(dev, "device.identity_blocked_cert"),
            R"(system:checkin {"fp": "fp-old-pem", "hour": "2026-03-01T10:00:00Z"})");
  // others-pem belongs to this device, but box reported it, so neither device is charged for it.
  EXPECT_EQ(Activity(other), "");
}

// Two check-ins of boxes sharing a key overlap: the second waits on the
// hour's row, sees the count 2 and writes no audit line.
TEST_F(IdentityTest, RacingCheckinsAuditOnce) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "box");
  Block(org, Cert(org, dev, "old-pem", "superseded", 7), "tags-removed");
  db::Device d = Load(org.Text(), dev);
  Time now = At("2026-03-01T10:00:00Z");

  std::promise<void> noted;
  std::promise<void> release;
  // The first transaction makes its count and then stays open, which keeps the hour's row locked
  // until release is set.
  auto first = std::async(std::launch::async, [&] {
    return core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(NoteBlockedCert(ctx, tx, "fp-old-pem", identity_test::FakeFP, now, d));
      noted.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  // The second check-in may start only after the first has its uncommitted count, or the order of
  // the two would be left to chance.
  noted.get_future().wait();
  auto second =
      std::async(std::launch::async, [&] { return Blocked(org.Text(), dev, "fp-old-pem", now); });
  bool waited = false;
  // Polls for at most 200 times 25 ms, about five seconds, until some session of this database
  // waits for a lock.
  for (int i = 0; i < 200 && !waited; ++i) {
    waited =
        Value(
            "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE NOT "
            "l.granted AND a.datname = current_database()") != "0";
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Released before anything is asserted: leaving the test earlier would block in the futures'
  // destructors, with the first transaction still waiting.
  release.set_value();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  // Both check-ins count although they overlapped; the one that waited saw 2, so the audit line
  // below stays single.
  EXPECT_EQ(Activity(dev), "2026-03-01 10:00 0 0 2");
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE subject = '{}' AND verb = "
                              "'device.identity_blocked_cert'",
                              dev)),
            1);
}

}  // namespace
}  // namespace korvel::core
