/*
 * Runs the edge gate against a real database and a test release store, with a clock the tests hold
 * and alarms collected in a vector. Each test publishes a manifest or changes the pin, calls Tick
 * or Start, and then compares the marks, rollouts and alarm texts. The gate keeps its alarm memory
 * within a test, so a repeated text stays silent while the clock stands still.
 */
#include "release/gate.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/test_ids.h"
#include "core/edge/test_edge_fixture.h"
#include "core/service/errors.h"
#include "releasemanifest/fetcher.h"
#include "releasemanifest/test_store.h"

namespace korvel::release {
namespace {

using releasemanifest::testing::Digest;
using releasemanifest::testing::EdgeManifest;

class EdgeGateTest : public core::testing::EdgeFixture {
 protected:
  // Clears the edge tables, creates the org that receives the audit lines and wires the gate's
  // callbacks to the fixture.
  void SetUp() override {
    EdgeFixture::SetUp();
    // A skip or fatal failure in the base SetUp doesn't stop this function by itself, so it has to
    // return before touching the database.
    if (IsSkipped() || HasFatalFailure()) return;
    // Left-over marks would raise the counter floor, and a left-over running rollout would keep
    // Tick from starting one.
    Sql("DELETE FROM edge_release_marks; DELETE FROM edge_placements; DELETE FROM edge_ports; "
        "DELETE FROM edge_rollouts");
    op = SeedOrg();
    // adopt writes its audit line in this org, which is where the adoption test looks for it.
    core.EdgeOrg = HandleOf(ParsedOrg(op));
    gate.Pin = {.Version = "1.4.0", .MinCounter = 0, .Image = Digest('a')};
    // The fetcher takes its time from the store, not from the fixture's clock, so the two can be
    // moved independently.
    gate.Fetch = [this](const Context& ctx, std::string_view v) {
      releasemanifest::Fetcher f{.Store = store.Url()};
      f.Now = [this] { return store.now; };
      return f.Fetch(ctx, store.RootPub(), v, {});
    };
    gate.Now = [this] { return clock; };
    gate.Alert = [this](const Context&, std::string_view org, std::string_view kind,
                        std::string_view text) {
      // Edge alarms concern the whole instance, so the gate has to pass an empty org each time.
      EXPECT_EQ(org, "");
      alerts.emplace_back(std::string(kind), std::string(text));
    };
  }

  // Gives one counter:outcome:actor:has-rollout entry per mark in insertion order, such as
  // "3:done:system:release:control-edge:false". The actor contains colons itself. With no marks
  // string_agg yields NULL, which coalesce turns into an empty string.
  std::string MarksText() {
    return Value(
        "SELECT coalesce(string_agg(counter || ':' || outcome || ':' || actor || ':' || "
        "(rollout_id IS NOT NULL), "
        "',' ORDER BY id), '') FROM edge_release_marks");
  }

  releasemanifest::testing::Store store;
  Gate gate{core};
  std::string op;
  Time clock = FromUnixSeconds(1'800'000'000);
  std::vector<std::pair<std::string, std::string>> alerts;
};

TEST_F(EdgeGateTest, NoVersionAndNoImage) {
  gate.Pin.Version = "";
  EXPECT_TRUE(gate.Tick(ctx));
  EXPECT_TRUE(gate.Tick(ctx));
  // Both passes built the same kind and text at the same clock time, so the second was suppressed.
  ASSERT_EQ(alerts.size(), 1u);  // once an hour
  EXPECT_EQ(alerts[0].second,
            "control-edge has no release version: no edge rollout can start, and with no verified "
            "image new "
            "placements are refused");
  Result<std::string> img = gate.CurrentImage(ctx);
  ASSERT_FALSE(img);
  EXPECT_TRUE(Is(img.error(), edge::placement::kErrNoReleaseImage));
  EXPECT_EQ(alerts.back().second,
            "no release-verified edge image yet: new placements are refused (existing ones are "
            "untouched)");
}

// With no placements nothing is unsettled, so the release becomes current without a rollout and
// its mark has no rollout id.
TEST_F(EdgeGateTest, AdoptsWithNoPlacements) {
  store.Manifest("edge", "1.4.0", EdgeManifest("1.4.0", 3, 'a'));
  ASSERT_TRUE(gate.Tick(ctx));
  EXPECT_EQ(MarksText(), "3:done:system:release:control-edge:false");
  EXPECT_EQ(*gate.CurrentImage(ctx), Digest('a'));
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'counter' FROM audit WHERE org_id = '{}' AND verb = "
                              "'edge.release.adopt' "
                              "AND subject = '1.4.0'",
                              op)),
            "3");
  EXPECT_EQ(Value("SELECT count(*) FROM edge_rollouts"), "0");
  ASSERT_TRUE(gate.TrustExpiry());
  EXPECT_TRUE(alerts.empty());
  // The last mark's counter 3 already equals the manifest's 3, so this pass returns before it
  // reaches adopt.
  ASSERT_TRUE(gate.Tick(ctx));  // attempted: nothing more
  EXPECT_EQ(MarksText(), "3:done:system:release:control-edge:false");
}

TEST_F(EdgeGateTest, RollsOutThenNeverRetries) {
  OrgID org = SeedOrg();
  std::string host = SeedHost();
  // A placement on another image keeps adopt from settling the release at once and forces a
  // rollout.
  SeedPlacement(org, host, "relay", 2001, std::nullopt);  // runs "img"
  store.Manifest("edge", "1.4.0", EdgeManifest("1.4.0", 3, 'a'));
  ASSERT_TRUE(gate.Tick(ctx));
  EXPECT_EQ(MarksText(), "3:started:system:release:control-edge:true");
  // The gate passed batch 0, and the stored row shows the default of 5.
  EXPECT_EQ(Value("SELECT batch || ':' || state || ':' || started_by FROM edge_rollouts"),
            "5:running:system:release:control-edge");
  // The rollout aborts; the gate neither retries nor alarms.
  Sql("UPDATE edge_rollouts SET state = 'aborted'; UPDATE edge_release_marks SET outcome = "
      "'aborted'");
  // No rollout is running any more, so it is the mark at counter 3 alone that holds the gate back.
  // An aborted attempt counts as an attempt.
  ASSERT_TRUE(gate.Tick(ctx));
  EXPECT_EQ(Value("SELECT count(*) FROM edge_rollouts"), "1");
  EXPECT_TRUE(alerts.empty());
  // A caller's Start of the same release may repeat the counter.
  Result<edge::placement::Rollout> r = gate.Start(ctx, "1.4.0", Digest('a'), 0, "operator:local");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->batch, 5);
  // The second mark repeats counter 3 beside the aborted one, because Start allows an equal
  // counter.
  EXPECT_EQ(MarksText(),
            "3:aborted:system:release:control-edge:true,3:started:operator:local:true");
  // With one running, another start is refused.
  Result<edge::placement::Rollout> again = gate.Start(ctx, "", "", 0, "operator:local");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            fmt::format("refused by policy: rollout {} is still running", r->id));
}

TEST_F(EdgeGateTest, RefusalsAndAlarms) {
  store.Manifest("edge", "1.4.0", EdgeManifest("1.4.0", 3, 'a'));
  // Counter 3 is now below the configured minimum of 4, so check fails before any digest is
  // compared.
  gate.Pin.MinCounter = 4;
  ASSERT_TRUE(gate.Tick(ctx));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "edge.release-unverified");
  EXPECT_EQ(alerts[0].second,
            "edge 1.4.0 (control-edge) is not release-verified: releasemanifest: manifest below "
            "the counter floor, "
            "or reuses a counter: counter 3 < floor 4; keeping the last verified image, starting "
            "nothing");
  Result<edge::placement::Rollout> below = gate.Start(ctx, "1.4.0", "", 0, "operator:local");
  ASSERT_FALSE(below);
  EXPECT_TRUE(Is(below.error(), core::kErrRefused));
  // Neither the refused Tick nor the refused Start may leave a mark, or the counter would count as
  // attempted.
  EXPECT_EQ(MarksText(), "");

  // Lifting the minimum lets check pass, so the next pass gets as far as comparing the pinned
  // image.
  gate.Pin.MinCounter = 0;
  gate.Pin.Image = Digest('b');
  alerts.clear();
  ASSERT_TRUE(gate.Tick(ctx));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].second, "control-edge's image " + Digest('b') +
                                  " is not the digest edge 1.4.0 lists (" + Digest('a') +
                                  "); starting nothing");
  // The requested image matches the manifest, yet Start refuses: the pinned version is asked for
  // and the pin names another image.
  Result<edge::placement::Rollout> listed =
      gate.Start(ctx, "1.4.0", Digest('a'), 0, "operator:local");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "refused by policy: control-edge's image " + Digest('b') +
                                       " is not the digest edge 1.4.0 lists (" + Digest('a') + ")");
  // A different text of the same kind is sent at once.
  gate.Pin.Image = Digest('c');
  // The clock hasn't moved, so only the changed digest in the text lets this alarm through.
  ASSERT_TRUE(gate.Tick(ctx));
  EXPECT_EQ(alerts.size(), 2u);
}

TEST_F(EdgeGateTest, RollbackRelists) {
  // Digest a was done at counter 5 and replaced by b at counter 6, so listing a again means going
  // back to a superseded image.
  Sql(fmt::format(
      "INSERT INTO edge_release_marks (counter, version, digest, outcome, actor) VALUES "
      "(5, '1.3.0', '{}', 'done', 'x'), (6, '1.3.1', '{}', 'done', 'x')",
      Digest('a'), Digest('b')));
  // Counter 7 clears the floor of 6, but the manifest doesn't declare a rollback, so the mark
  // check refuses it.
  store.Manifest("edge", "1.4.0", EdgeManifest("1.4.0", 7, 'a'));
  ASSERT_TRUE(gate.Tick(ctx));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].second.find("superseded at counter 6"), std::string::npos)
      << alerts[0].second;
  // The same release now names 1.3.1, the version of the newest mark, as what it rolls back, and
  // that makes it acceptable with an alarm.
  store.Manifest("edge", "1.4.0", EdgeManifest("1.4.0", 7, 'a', "1.3.1"));
  alerts.clear();
  ASSERT_TRUE(gate.Tick(ctx));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0],
            (std::pair<std::string, std::string>{
                "edge.release-rollback",
                "edge 1.4.0 relists " + Digest('a') + ", superseded earlier (rollback_of 1.3.1)"}));
  EXPECT_EQ(*gate.CurrentImage(ctx), Digest('a'));  // adopted: no placements
}

}  // namespace
}  // namespace korvel::release
