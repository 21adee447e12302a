/*
 * Runs the failure recorder and the status query on a seeded database, checking stored rows
 * through SQL and the status as exact JSON text. Record and StatusJson wrap each call in
 * AttemptInOrg, so the functions run in an org transaction as their callers must provide.
 */
#include "core/release/failures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/org/test_org_fixture.h"
#include "core/ports/releases.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

class ReleaseFailureTest : public testing::OrgFixture {
 protected:
  Status Record(std::string_view org, const std::string& dev, std::string_view detail, Time at) {
    return AttemptInOrg(org, [&](store::Tx& tx) {
      return RecordReleaseFailure(ctx, tx, ParsedOrg(org), DeviceID::Parse(dev).value(), detail,
                                  at);
    });
  }
  // Not named Status: a member of that name would change what the type
  // name means in this class (g++ refuses it).
  std::string StatusJson(std::string_view org, const RingOffers& offers) {
    std::string out;
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      out = json::Marshal(KORVEL_TRY(GetReleaseStatus(ctx, tx, ParsedOrg(org), offers)));
      return Ok();
    });
    // A failure here does not stop the test; the text returned is then empty and the caller's
    // comparison fails as well.
    EXPECT_TRUE(st) << Err(st);
    return out;
  }
  // Doubled braces are fmt's escape for literal ones. The counter is not checked, so a test can
  // build a refused report with -1.
  static std::string Report(std::string_view version, int counter) {
    return fmt::format(R"({{"kind":"agent","version":"{}","counter":{},"detail":"boom"}})", version,
                       counter);
  }
  // A whole second, so the epoch casts in the SQL give exact numbers.
  Time t0 = FromUnixSeconds(1'800'000'000);
};

TEST_F(ReleaseFailureTest, RowsPerDeviceAndRelease) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "e1");
  // The three times come out of order, +10, 0 and +20 seconds: the second must move first_at back
  // and the third must move last_at forward, all in one row.
  ASSERT_TRUE(Record(org, dev, Report("1.2.0", 3), t0 + std::chrono::seconds(10)));
  ASSERT_TRUE(Record(org, dev, Report("1.2.0", 3), t0));
  ASSERT_TRUE(Record(org, dev, Report("1.2.0", 3), t0 + std::chrono::seconds(20)));
  EXPECT_EQ(Value(fmt::format("SELECT count(*) || ' ' || min(extract(epoch FROM first_at))::bigint "
                              "|| ' ' || max(extract(epoch FROM last_at))::bigint FROM "
                              "release_failures WHERE device_id = '{}'",
                              dev)),
            "1 1800000000 1800000020");
  // Unreadable reports record nothing and are no error.
  for (std::string bad :
       {std::string(513, 'x'), std::string(R"({"kind":"engine","version":"1","counter":1})"),
        Report("1.3.0", -1), std::string("not json")})
    EXPECT_TRUE(Record(org, dev, bad, t0)) << bad;
  // Still the single 1.2.0 row: the overlong text, the unknown kind, the negative counter and the
  // non-JSON text added nothing.
  EXPECT_EQ(Count(fmt::format("FROM release_failures WHERE device_id = '{}'", dev)), 1);
  // 33 distinct failures keep the newest 32.
  for (int i = 0; i < 33; ++i)
    ASSERT_TRUE(Record(org, dev, Report("2.0.0", i), t0 + std::chrono::seconds(100 + i)));
  // The 1.2.0 row and 33 new counters would make 34 rows, so two have been trimmed.
  EXPECT_EQ(Count(fmt::format("FROM release_failures WHERE device_id = '{}'", dev)), 32);
  // Last reported at +20 seconds, this row is older than every 2.0.0 row, which start at +100.
  EXPECT_EQ(Count(fmt::format("FROM release_failures WHERE device_id = '{}' AND version = "
                              "'1.2.0'",
                              dev)),
            0)
      << "the oldest row goes";
}

TEST_F(ReleaseFailureTest, StatusAgainstTheOffers) {
  OrgID org = SeedOrg();
  // The device whose ring is NULL is counted under this ring, together with the one set to 'main'.
  Sql(fmt::format("UPDATE orgs SET ring = 'main' WHERE id = '{}'", org));
  for (int i = 0; i < 2; ++i) {
    std::string d = SeedDevice(org, fmt::format("e{}", i));
    // One follows its org's ring.
    Sql(
        fmt::format("UPDATE devices SET agent = '{{\"version\":\"1.4.0\"}}', ring = {} WHERE id "
                    "= '{}'",
                    i == 0 ? "NULL" : "'main'", d));
  }
  // Without offers the records carry no target or source. The devices have no dadaze version, so
  // both are counted under the empty key.
  std::string none = StatusJson(org, nullptr);
  EXPECT_EQ(none, R"({"rings":[{"component":"agent","ring":"main","devices":2,"on_target":0,)"
                  R"("versions":{"1.4.0":2}},{"component":"dadaze","ring":"main","devices":2,)"
                  R"("on_target":0,"versions":{"":2}}],"failures":[]})");
  // Only two rings answer, and only for the agent. Canary shows a withheld offer with no devices;
  // main shows "v1.4.0" matching devices on "1.4.0".
  std::string with = StatusJson(org, [](std::string_view ring) {
    std::map<std::string, ReleaseOffer> out;
    if (ring == "main")
      out["agent"] = {.component = "agent", .version = "v1.4.0", .source = "ladder"};
    if (ring == "canary")
      out["agent"] = {
          .component = "agent", .version = "1.5.0", .source = "floor", .withheld = "halted"};
    return Result<std::map<std::string, ReleaseOffer>>(out);
  });
  // Early and late have neither offer nor device and are absent. The dadaze record comes last
  // because only the census pass creates it.
  EXPECT_EQ(with,
            R"({"rings":[{"component":"agent","ring":"canary","target":"1.5.0","source":"floor",)"
            R"("withheld":true,"devices":0,"on_target":0,"versions":{}},{"component":"agent",)"
            R"("ring":"main","target":"v1.4.0","source":"ladder","devices":2,"on_target":2,)"
            R"("versions":{"1.4.0":2}},{"component":"dadaze","ring":"main","devices":2,)"
            R"("on_target":0,"versions":{"":2}}],"failures":[]})");
}

}  // namespace
}  // namespace korvel::core
