// The zone reader over the system's zone data, and the bug watch's daily
// pass time in it, around midnight and both daylight-saving changes.
#include "jobs/zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/core.h"
#include "jobs/runner.h"

namespace korvel::jobs {
namespace zone_test {

using std::chrono::hours;

// Dereferences the parse result unchecked, so the tables below must hold valid RFC 3339 text.
Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// In 2026 New York moves to -4 h at 07:00Z on 8 March and back to -5 h at 06:00Z on 1 November.
// The table takes the last second before each change and the change itself, which pins that a
// transition belongs to the new offset.
TEST(Zone, NewYorkOffsetsAndLocalTimesAcrossTheChanges) {
  Result<std::shared_ptr<const Zone>> z = Zone::Load("America/New_York");
  ASSERT_TRUE(z) << z.error().text();
  struct Case {
    std::string_view utc;
    int offset_h;
  };
  for (const Case& c : std::vector<Case>{{"2026-01-15T12:00:00Z", -5},
                                         {"2026-07-01T12:00:00Z", -4},
                                         {"2026-03-08T06:59:59Z", -5},
                                         {"2026-03-08T07:00:00Z", -4},
                                         {"2026-11-01T05:59:59Z", -4},
                                         {"2026-11-01T06:00:00Z", -5}})
    EXPECT_EQ((*z)->Offset(At(c.utc)), hours(c.offset_h)) << c.utc;

  using std::chrono::local_days;
  const local_days spring = local_days(std::chrono::year(2026) / 3 / 8);
  const local_days fall = local_days(std::chrono::year(2026) / 11 / 1);
  struct Wall {
    std::chrono::local_seconds local;
    std::string_view utc;
  };
  // The skipped 02:30 is read at -5 h, giving 07:30Z, and the repeated 01:30 at -4 h, giving
  // 05:30Z. The two 06:00 rows lie after the change on the same day, so they must use the new
  // offset.
  for (const Wall& w : std::vector<Wall>{
           {spring + hours(6), "2026-03-08T10:00:00Z"},
           {spring + hours(2) + std::chrono::minutes(30), "2026-03-08T07:30:00Z"},  // skipped
           {fall + hours(1) + std::chrono::minutes(30), "2026-11-01T05:30:00Z"},    // repeated
           {fall + hours(6), "2026-11-01T11:00:00Z"},
       }) {
    EXPECT_EQ((*z)->At(w.local), At(w.utc)) << w.utc;
  }
  // 04:59Z less five hours is 23:59 on the day before, so the local date differs from the UTC one.
  EXPECT_EQ((*z)->Local(At("2026-12-16T04:59:00Z")),
            local_days(std::chrono::year(2026) / 12 / 15) + hours(23) + std::chrono::minutes(59));
}

TEST(Zone, RefusesNamesOutsideTheZoneDataAndFilesThatAreNotZones) {
  struct Case {
    std::string_view name, err;
  };
  // The first two names are refused before a path is built; the third passes the name checks and
  // fails when its file can't be read.
  for (const Case& c : std::vector<Case>{{"../etc/passwd", "time: invalid location name"},
                                         {"/etc/localtime", "time: invalid location name"},
                                         {"No/Such_Zone", "unknown time zone No/Such_Zone"}}) {
    Result<std::shared_ptr<const Zone>> z = Zone::Load(c.name);
    ASSERT_FALSE(z) << c.name;
    EXPECT_EQ(z.error().text(), c.err);
  }
  // The first two inputs are shorter than the 44-byte header, the second despite its correct
  // magic. The third is long enough and fails on the magic alone.
  for (std::string_view bytes : {"", "TZif2",
                                 "not a zone file at all, but long enough to have "
                                 "a header of forty-four bytes"}) {
    Result<std::shared_ptr<const Zone>> z = Zone::Parse("X", bytes);
    ASSERT_FALSE(z) << bytes;
    EXPECT_EQ(z.error().text(), "unknown time zone X");
  }
  Result<std::shared_ptr<const Zone>> utc = Zone::Load("UTC");
  ASSERT_TRUE(utc);
  EXPECT_EQ((*utc)->Offset(At("2026-07-01T00:00:00Z")), hours(0));
}

// The hours 24 and -1 must give the same pass as 6, and a null Loc must behave as New York time.
// The expected pass belongs to the local day of now and may lie before or after it.
TEST(BugWatchDay, PassTimeAtTheHourInTheZoneOrSix) {
  core::Core core;
  Time clock{};
  auto watch = std::make_shared<BugWatch>();
  Deps d;
  // The clock is captured by reference and watch stays shared with the runner, so one runner
  // serves the whole table while the loop changes both.
  d.Clock = korvel::Clock([&clock] { return clock; });  // the clock the test sets
  d.BugWatch = watch;
  Runner r(core, std::move(d));
  struct Case {
    std::string_view now;
    int hour;
    std::shared_ptr<const Zone> loc;
    std::string_view pass;
  };
  const std::shared_ptr<const Zone> utc = Zone::Fixed("UTC", 0);
  // 04:59Z is 23:59 on the 15th in New York, so the pass is the 15th's, at 11:00Z; a minute later
  // it is the 16th's, still six hours ahead. On 8 March, 06:00 local is 10:00Z, where midnight
  // (05:00Z) plus six hours would wrongly give 11:00Z.
  for (const Case& c : std::vector<Case>{
           {"2026-12-16T12:00:00Z", 6, nullptr, "2026-12-16T11:00:00Z"},
           {"2026-07-01T12:00:00Z", 6, nullptr, "2026-07-01T10:00:00Z"},  // daylight saving
           {"2026-12-16T12:00:00Z", 24, nullptr, "2026-12-16T11:00:00Z"},
           {"2026-12-16T12:00:00Z", -1, nullptr, "2026-12-16T11:00:00Z"},
           {"2026-12-16T04:59:00Z", 6, nullptr, "2026-12-15T11:00:00Z"},  // still the 15th there
           {"2026-12-16T05:00:00Z", 6, nullptr, "2026-12-16T11:00:00Z"},
           {"2026-03-08T12:00:00Z", 6, nullptr, "2026-03-08T10:00:00Z"},  // the day of the change
           {"2026-12-16T00:30:00Z", 0, utc, "2026-12-16T00:00:00Z"},
       }) {
    clock = At(c.now);
    watch->Hour = c.hour;
    watch->Loc = c.loc;
    EXPECT_EQ(jobs::bugWatchDayStart(r.env()).pass, At(c.pass)) << c.now << " hour " << c.hour;
  }
  EXPECT_EQ(DefaultWatchZone()->Name(), "America/New_York");
}

}  // namespace zone_test
}  // namespace korvel::jobs
