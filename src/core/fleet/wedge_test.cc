/*
 * Runs WedgeFindingsOf on hand-built rows around a fixed clock, then WedgeFindings on health
 * stored through the fixture. Lh builds a health and Row wraps it into a machine that counts by
 * default, so a case spells out just what it changes. Codes flattens the findings, so that one
 * comparison covers their number, order and detail text.
 */
#include "core/fleet/wedge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/device_state.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/fleet/test_health_fixture.h"

namespace korvel::core {
namespace {

using std::chrono::minutes;
using testing::Err;

// The rows' LastSeen and both breaker times are offsets from this instant, so no result depends on
// the real clock.
const Time kNow = FromUnixSeconds(1'800'000'000);

// A health with the two lighthouse counts. The wedge report exists only if last or breaker is
// given, so Lh(3, 3) is a machine that reports no restart.
protocol::Health Lh(int64_t answering, int64_t total, std::string last = "",
                    std::string breaker = "") {
  protocol::Health h;
  h.lighthouses_answering = answering;
  h.lighthouses_total = total;
  if (!last.empty() || !breaker.empty())
    h.wedge = protocol::WedgeReport{.restarts_24h = 1, .last = last, .breaker_until = breaker};
  return h;
}

// The defaults, an active endpoint seen a minute ago, pass the row filters; RowsLeftOut then
// breaks one condition at a time.
WedgeRow Row(std::string name, protocol::Health h, minutes ago = minutes(1),
             DeviceKind kind = DeviceKind::kEndpoint, DeviceStatus status = DeviceStatus::kActive) {
  return {.Name = std::move(name),
          .Kind = kind,
          .Status = status,
          .LastSeen = kNow - ago,
          .Health = std::move(h)};
}

// Leaves out severity and next, which FlapThresholdAndNames compares.
std::vector<std::string> Codes(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const Finding& f : fs) out.push_back(f.code + ": " + f.detail);
  return out;
}

// The breaker times are read against kNow: kFuture is a breaker still open, kPast one that closed
// half an hour ago. Both must stay below kNow, as they are initialised from it in order of
// definition.
const std::string kFuture = FormatRFC3339(kNow + minutes(30));
const std::string kPast = FormatRFC3339(kNow - minutes(30));

// The two judgements are independent: unresolved needs a failed or ineffective restart and an open
// breaker, partial needs other machines that reach every lighthouse.
TEST(WedgeJudge, UnresolvedAndPartial) {
  const std::string unresolved =
      "wedge_unresolved: 1 device(s) restarted Dadaze for a silent lighthouse and it didn't "
      "answer after: m";
  const std::string partial =
      "lighthouse_partial: 1 device(s) still miss a lighthouse that other devices reach, after "
      "their own restart: m";
  struct Case {
    std::string name;
    protocol::Health m;
    int full_reach;  // other considered rows reaching 3 of 3
    std::vector<std::string> want;
  };
  // With 2 of 3 answering and two others at 3 of 3, "no_effect" under an open breaker gives both
  // findings. One other at full reach is too few for partial, and so is a machine that reaches
  // none itself. A "cleared" restart silences both, even with the breaker open.
  const std::vector<Case> cases = {
      {"open breaker", Lh(2, 3, "failed", kFuture), 0, {unresolved}},
      {"breaker passed", Lh(2, 3, "failed", kPast), 0, {}},
      {"breaker empty", Lh(2, 3, "no_effect"), 0, {}},
      {"breaker unreadable", Lh(2, 3, "failed", "soon"), 0, {}},
      {"cleared restart", Lh(2, 3, "cleared", kFuture), 2, {}},
      {"both", Lh(2, 3, "no_effect", kFuture), 2, {unresolved, partial}},
      {"partial only", Lh(1, 3, "failed", kPast), 2, {partial}},
      {"one other reaches all", Lh(2, 3, "failed", kPast), 1, {}},
      {"reaches none", Lh(0, 3, "failed", kPast), 2, {}},
      {"all answer", Lh(3, 3, "failed", kFuture), 2, {}},
  };
  for (const Case& tc : cases) {
    std::vector<WedgeRow> rows = {Row("m", tc.m)};
    for (int i = 0; i < tc.full_reach; ++i) rows.push_back(Row("ok", Lh(3, 3)));
    // Rows with another total never count as full reach for this one.
    rows.push_back(Row("four", Lh(4, 4)));
    // Two such rows, because two at full reach are enough for partial. If the total were ignored,
    // "breaker passed" would be flagged here.
    rows.push_back(Row("four2", Lh(4, 4)));
    EXPECT_EQ(Codes(WedgeFindingsOf(kNow, rows, 0)), tc.want) << tc.name;
  }
}

// The health bad yields a finding by itself, as "open breaker" shows above, so an empty result
// comes from the one thing the case changes.
TEST(WedgeJudge, RowsLeftOut) {
  struct Case {
    std::string name;
    WedgeRow row;
  };
  const protocol::Health bad = Lh(2, 3, "failed", kFuture);
  protocol::Health over = Lh(5, 3, "failed", kFuture);
  protocol::Health restarts = bad;
  // The arrow is valid because Lh made a wedge report for bad; on a health without one it would be
  // undefined behaviour.
  restarts.wedge->restarts_24h = 49;
  WedgeRow never = Row("m", bad);
  never.LastSeen.reset();
  const std::vector<Case> cases = {
      {"seen 31 minutes ago", Row("m", bad, minutes(31))},
      {"gateway", Row("m", bad, minutes(1), DeviceKind::kGateway)},
      {"lighthouse", Row("m", bad, minutes(1), DeviceKind::kLighthouse)},
      {"suspended", Row("m", bad, minutes(1), DeviceKind::kEndpoint, DeviceStatus::kSuspended)},
      {"5 of 3 answering", Row("m", over)},
      {"restarts out of range", Row("m", restarts)},
      {"never seen", never},
  };
  for (const Case& tc : cases) EXPECT_EQ(WedgeFindingsOf(kNow, {tc.row}, 1).size(), 0u) << tc.name;
  // Exactly 30 minutes still counts, a mobile too.
  EXPECT_EQ(WedgeFindingsOf(kNow, {Row("m", bad, minutes(30), DeviceKind::kMobile)}, 1).size(), 1u);
  EXPECT_EQ(WedgeFindingsOf(kNow, {}, 1).size(), 0u);
}

TEST(WedgeJudge, FlapThresholdAndNames) {
  auto flaps = [](int64_t n) {
    protocol::Health h;
    h.tunnel_flaps = n;
    return h;
  };
  struct Case {
    int64_t threshold;
    int64_t flaps;
    bool flagged;
  };
  // A threshold of 0 counts as 1: one flap is flagged, none isn't, though 0 >= 0 would hold. With
  // 5, the boundary itself is flagged and 4 isn't.
  for (const Case& tc :
       std::vector<Case>{{0, 1, true}, {0, 0, false}, {1, 1, true}, {5, 4, false}, {5, 5, true}}) {
    auto got = WedgeFindingsOf(kNow, {Row("f", flaps(tc.flaps))}, tc.threshold);
    EXPECT_EQ(got.size(), tc.flagged ? 1u : 0u) << tc.threshold << " " << tc.flaps;
  }

  // Twelve unresolved machines: the count is 12, ten named after sorting.
  std::vector<WedgeRow> rows;
  // Added from host11 down to host00, so the expected ascending list comes out only if the names
  // are sorted. The two digits make text order equal number order.
  for (int i = 11; i >= 0; --i)
    rows.push_back(Row(fmt::format("host{:02} (dev_{})", i, i), Lh(1, 3, "failed", kFuture)));
  rows.push_back(Row("flappy (dev_f)", flaps(3)));
  auto got = WedgeFindingsOf(kNow, rows, 0);
  ASSERT_EQ(got.size(), 2u);
  std::string names;
  // Names host00 to host09; host10 and host11 are the "2 more".
  for (int i = 0; i < 10; ++i) names += fmt::format("{}host{:02} (dev_{})", i ? ", " : "", i, i);
  EXPECT_EQ(got[0], (Finding{.code = "wedge_unresolved",
                             .severity = "problem",
                             .detail = "12 device(s) restarted Dadaze for a silent lighthouse and "
                                       "it didn't answer after: " +
                                       names + " and 2 more",
                             .next = "if most of the org reports this, a lighthouse is down "
                                     "(korvel edge status); if one device, its network drops "
                                     "Dadaze's UDP replies",
                             .Subject = "org"}));
  EXPECT_EQ(got[1].code, "tunnel_flap");
  EXPECT_EQ(got[1].severity, "warning");
  EXPECT_EQ(got[1].detail,
            "1 device(s) report peer tunnels that keep dying (3+ times in 15 min): flappy (dev_f)");
}

class WedgeTest : public testing::HealthFixture {};

// Of four machines two are counted: one report doesn't decode, and one machine was last seen 40
// minutes ago, despite its 9 flaps.
TEST_F(WedgeTest, ReadsTheOrgsReports) {
  OrgID org = SeedOrg();
  // The laptop reports exactly 3 flaps, so this also checks that reaching the minimum is enough.
  core.TunnelFlapsMin = 3;
  std::string named = Device(org, "laptop", "endpoint", "hostname = 'lap.local'");
  std::string plain = Device(org, "phone", "mobile");
  std::string broken = Device(org, "odd");
  std::string quiet = Device(org, "quiet");
  for (const std::string& id : {named, plain, broken}) Seen(ParsedDevice(id), now - Min(2));
  Seen(ParsedDevice(quiet), now - Min(40));
  SetHealth(ParsedDevice(named), R"({"tunnel_flaps":3})");
  SetHealth(ParsedDevice(plain), R"({"tunnel_flaps":7,"lighthouses_total":2})");
  SetHealth(ParsedDevice(broken), R"({"tunnel_flaps":"many"})");
  SetHealth(ParsedDevice(quiet), R"({"tunnel_flaps":9})");
  auto got = WedgeFindings(core, ctx, org);
  ASSERT_TRUE(got) << Err(got);
  ASSERT_EQ(got->size(), 1u);
  // The laptop shows under its host name, the phone under its device name as it has none. The
  // vector can't be const, since wedgeNames sorts it in place.
  std::vector<std::string> names = {"lap.local (" + named + ")", "phone (" + plain + ")"};
  EXPECT_EQ(
      (*got)[0].detail,
      "2 device(s) report peer tunnels that keep dying (3+ times in 15 min): " + wedgeNames(names));
  // An unknown org is an error, not an empty list.
  EXPECT_FALSE(WedgeFindings(core, ctx, ParsedOrg("org_missing")));
}

}  // namespace
}  // namespace korvel::core
