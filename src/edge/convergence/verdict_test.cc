/*
 * Checks Verdict with a table of receipts judged at a fixed time, and parseTime and bare with
 * texts in the forms they accept. Several receipts are copies of one applied receipt with a single
 * field changed, so a wrong state points to the rule that field touches. Interval and multiplier
 * are passed as zero, which puts the defaults of 15 min and 3 to the test.
 */
#include "edge/convergence/verdict.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvel::edge::convergence {
namespace {

using std::chrono::seconds;

TEST(Verdict, FirstMatchWins) {
  const Time now = *parseTime("2026-05-01T12:00:00Z");
  const std::string live = "abc";
  const std::string quoted = " \"abc\" ";
  // ConfigFP has blanks and quotes, so the configuration side can only converge once bare has
  // stripped them.
  Receipt applied{.LastRun = "2026-05-01T11:30:00Z",
                  .NftResult = "applied",
                  .NftFP = "abc",
                  .ConfigResult = "unchanged",
                  .ConfigFP = quoted};
  Receipt failed = applied;
  failed.NftResult = "failed";
  // Recent enough not to be stale, yet without results: the configuration side calls this
  // NOT-DEPLOYED, the ruleset side DRIFT with an empty applied fingerprint.
  Receipt only_run{.LastRun = "2026-05-01T11:59:00Z"};
  Receipt stale = applied;
  // 2701 s before now, one more than the limit of 2700; edge below lies exactly on it and must
  // pass.
  stale.LastRun = "2026-05-01T11:14:59Z";
  Receipt edge = applied;
  edge.LastRun = "2026-05-01T11:15:00Z";
  Receipt unparsable = applied;
  unparsable.LastRun = "yesterday";
  const Receipt empty;
  Receipt drift = applied;
  drift.NftFP = "other";
  struct Case {
    std::string name;
    const Receipt* r;
    const std::string* live;
    std::string doc;
    std::string state;
    Detail detail;
  } cases[] = {
      {"no live", &applied, nullptr, "nft", "NO-CONFIG", {}},
      {"no receipt", nullptr, &live, "nft", "NO-RECEIPT", {}},
      {"empty receipt", &empty, &live, "config", "NO-RECEIPT", {}},
      {"config never applied",
       &only_run,
       &live,
       "config",
       "NOT-DEPLOYED",
       {.LastRun = only_run.LastRun}},
      {"ruleset side has no not-deployed",
       &only_run,
       &live,
       "",
       "DRIFT",
       {.LiveFP = "abc", .LastRun = only_run.LastRun}},
      {"45 min and 1 s", &stale, &live, "nft", "STALE", {.LastRun = stale.LastRun, .AgeS = 2701}},
      {"45 min exactly",
       &edge,
       &live,
       "nft",
       "CONVERGED",
       {.AppliedFP = "abc", .LastRun = edge.LastRun}},
      {"unparsable last run never stale",
       &unparsable,
       &live,
       "nft",
       "CONVERGED",
       {.AppliedFP = "abc", .LastRun = "yesterday"}},
      {"failed with equal fingerprints",
       &failed,
       &live,
       "nft",
       "APPLY-FAILED",
       {.LastRun = failed.LastRun, .Result = "failed"}},
      {"quotes and blanks",
       &applied,
       &quoted,
       "config",
       "CONVERGED",
       {.AppliedFP = "abc", .LastRun = applied.LastRun}},
      {"drift",
       &drift,
       &live,
       "nft",
       "DRIFT",
       {.AppliedFP = "other", .LiveFP = "abc", .LastRun = drift.LastRun}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [state, detail] = Verdict(c.r, c.live, now, Duration{0}, 0, c.doc);
    EXPECT_EQ(Text(state), c.state);
    EXPECT_EQ(detail, c.detail);
  }
  // Halves of a second round away from zero.
  Receipt half = applied;
  // 2701.5 s before now, reported as 2702.
  half.LastRun = "2026-05-01T11:14:58.5Z";
  EXPECT_EQ(Verdict(&half, &live, now, Duration{0}, 0, "nft").second.AgeS, 2702);
}

TEST(Verdict, TimeForms) {
  const Time want = *parseTime("2026-05-01T10:20:30+00:00");
  // 12:20:30 at +02:00 is 10:20:30 UTC.
  EXPECT_EQ(parseTime("2026-05-01T12:20:30+02:00"), want);
  EXPECT_EQ(parseTime(" 2026-05-01 10:20:30Z "), want);
  EXPECT_EQ(parseTime("2026-05-01T10:20:30"), want);
  EXPECT_EQ(parseTime("2026-05-01 10:20:30"), want);
  // Digits beyond microseconds are cut, not rounded: .123456789 counts as 123456 µs, where
  // rounding would give 123457.
  EXPECT_EQ(parseTime("2026-05-01T10:20:30.123456789Z"), want + std::chrono::microseconds(123456));
  EXPECT_EQ(parseTime("2026-05-01"), *parseTime("2026-05-01T00:00:00Z"));
  EXPECT_FALSE(parseTime("May 1"));
  const std::string q = "\"\"x\"\"";
  // All quotes at both ends go, not just one pair.
  EXPECT_EQ(bare(&q), "x");
  EXPECT_EQ(bare(nullptr), "");
}

}  // namespace
}  // namespace korvel::edge::convergence
