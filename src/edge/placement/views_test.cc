#include "edge/placement/views.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/ports/edge_plane.h"
#include "core/service/errors.h"
#include "edge/placement/test_placement_fixture.h"

namespace korvel::edge::placement {
namespace {

using core::testing::Err;
using testing::kImageA;
using testing::kImageB;

class ViewsTest : public testing::PlacementFixture {
 protected:
  // A rollout row started the given seconds before the clock.
  int64_t Rollout(std::string_view state, int started_ago) {
    Sql(fmt::format(
        "INSERT INTO edge_rollouts (digest, state, started_by, created_at) VALUES ('{}', '{}', "
        "'operator:local', '{}')",
        kImageB, state, FormatRFC3339Nano(clock - std::chrono::seconds(started_ago))));
    return std::stoll(Value("SELECT max(id) FROM edge_rollouts"));
  }
  void SetUpdated(int64_t id, int ago) {
    Sql(
        fmt::format("ALTER TABLE edge_rollouts DISABLE TRIGGER edge_rollouts_updated_at; UPDATE "
                    "edge_rollouts SET updated_at = '{}' WHERE id = {}; ALTER TABLE edge_rollouts "
                    "ENABLE TRIGGER edge_rollouts_updated_at",
                    FormatRFC3339Nano(clock - std::chrono::seconds(ago)), id));
  }
  void Moved(const std::string& plc, std::string_view state, int ago) {
    Sql(
        fmt::format("UPDATE edge_placements SET rollout_state = '{}', rollout_at = '{}' WHERE id = "
                    "'{}'",
                    state, FormatRFC3339Nano(clock - std::chrono::seconds(ago)), plc));
  }
  Result<RolloutStatus> Status(int64_t id) { return GetRolloutStatus(ctx, core, id, clock); }
};

TEST_F(ViewsTest, RolloutStatusEmptyAndUnknown) {
  EXPECT_EQ(Err(Status(0)), "refused by policy: no rollout yet");
  Result<RolloutStatus> r = Status(99);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), core::kErrNotFound));
  auto rollouts = ListRollouts(ctx, *core.DB);
  ASSERT_TRUE(rollouts) << Err(rollouts);
  EXPECT_EQ(json::Marshal(*rollouts), "null");
  EXPECT_EQ(json::Marshal(ListHosts(ctx, *core.DB).value()), "[]");
  EXPECT_EQ(json::Marshal(ListPlacements(ctx, *core.DB, SeedOrg()).value()), "[]");
}

TEST_F(ViewsTest, EtaOfARunningRollout) {
  std::string h = Host();
  std::vector<std::string> ps;
  for (int i = 0; i < 10; ++i) {
    ps.push_back(SeedPlacement(SeedOrg(), h, "lighthouse", 4300 + i, std::nullopt, false));
    if (i < 4)
      Sql(fmt::format("UPDATE edge_placements SET image = '{}' WHERE id = '{}'", kImageB,
                      ps.back()));
  }
  int64_t id = Rollout("running", 120);
  Result<RolloutStatus> st = Status(id);
  ASSERT_TRUE(st) << Err(st);
  EXPECT_EQ(st->progress.done, 4);
  EXPECT_EQ(st->progress.total, 10);
  EXPECT_EQ(st->elapsed_s, 120);
  EXPECT_EQ(st->eta_s, 180);

  // The only move in flight is 180 s old: an estimate; at 181 s stalled.
  Sql(fmt::format("UPDATE edge_rollouts SET created_at = '{}' WHERE id = {}",
                  FormatRFC3339Nano(clock - std::chrono::seconds(400)), id));
  Moved(ps[9], "restarting", 180);
  st = Status(id);
  EXPECT_EQ(st->eta_s, 6 * 400 / 4);
  ASSERT_EQ(st->in_flight.size(), 1u);
  EXPECT_EQ(st->in_flight[0].age_s, 180);
  EXPECT_EQ(st->oldest_s, 180);
  Moved(ps[9], "restarting", 181);
  st = Status(id);
  EXPECT_FALSE(st->eta_s);
  std::string text = json::Marshal(*st);
  EXPECT_NE(text.find("\"in_flight\":["), std::string::npos);
  EXPECT_NE(text.find("\"held\":[]"), std::string::npos);
  EXPECT_EQ(text.find("eta_s"), std::string::npos);
}

TEST_F(ViewsTest, AFinishedRolloutShowsItsFailedOne) {
  std::string h = Host();
  OrgID org = SeedOrg();
  std::string failed = SeedPlacement(org, h, "lighthouse", 4300, std::nullopt, false);
  std::string older = SeedPlacement(SeedOrg(), h, "lighthouse", 4301, std::nullopt, false);
  std::string held = Serving(SeedOrg(), h, kImageA);
  Moved(older, "failed", 900);  // by an earlier rollout
  int64_t id = Rollout("aborted", 600);
  Moved(failed, "failed", 200);
  SetUpdated(id, 100);
  Result<RolloutStatus> st = Status(id);
  ASSERT_TRUE(st) << Err(st);
  EXPECT_EQ(st->elapsed_s, 500) << "up to its last update";
  EXPECT_FALSE(st->eta_s);
  EXPECT_TRUE(st->in_flight.empty());
  EXPECT_TRUE(st->held.empty()) << held;
  ASSERT_EQ(st->failed.size(), 1u);
  EXPECT_EQ(st->failed[0].placement, failed);
  EXPECT_EQ(st->failed[0].org, HandleOf(org));

  // Running, the only serving instance of its org is held.
  Sql(fmt::format("UPDATE edge_rollouts SET state = 'running' WHERE id = {}", id));
  st = Status(id);
  ASSERT_EQ(st->held.size(), 1u);
  EXPECT_EQ(st->held[0].placement, held);
  EXPECT_EQ(st->held[0].why, "its org's only running lighthouse");
  EXPECT_EQ(st->held[0].state, "running");
  EXPECT_FALSE(st->held[0].on_digest);
}

TEST_F(ViewsTest, PlacementsAndHosts) {
  std::string h = Host();
  OrgID org = SeedOrg();
  std::string pending = SeedPlacement(org, h, "lighthouse", 4300, std::nullopt, false);
  std::string live = Serving(org, Host(), kImageA, "fedlighthouse");
  auto list = ListPlacements(ctx, *core.DB, org);
  ASSERT_TRUE(list) << Err(list);
  ASSERT_EQ(list->size(), 2u);
  const PlacementView& p = (*list)[0].id == pending ? (*list)[0] : (*list)[1];
  const PlacementView& l = (*list)[0].id == pending ? (*list)[1] : (*list)[0];
  EXPECT_TRUE(p.pending);
  EXPECT_FALSE(p.instance);
  EXPECT_EQ(json::Marshal(p).find("\"device\""), std::string::npos);
  EXPECT_EQ(p.underlay, std::vector<std::string>{"198.51.100.7:4300"});
  EXPECT_EQ(p.addr.find('/'), std::string::npos);
  EXPECT_FALSE(l.pending);
  ASSERT_TRUE(l.instance);
  EXPECT_EQ(l.instance->state, "running");

  auto hosts = ListHosts(ctx, *core.DB);
  ASSERT_TRUE(hosts) << Err(hosts);
  ASSERT_EQ(hosts->size(), 2u);
  for (const HostView& v : *hosts) EXPECT_EQ(v.placements, 1);
  std::string text = json::Marshal((*hosts)[0]);
  EXPECT_TRUE(text.starts_with("{\"device\":\"dev_")) << text;
  EXPECT_NE(text.find(",\"cap\":10,\"mem_pct\":0,\"instances\":"), std::string::npos) << text;
  EXPECT_NE(text.find(",\"placements\":1}"), std::string::npos) << text;
  EXPECT_EQ(text.find("public_v6"), std::string::npos);

  // Through the core's edge plane.
  InitPlacement(core);
  Result<std::vector<PlacementView>> slot = core.Edge->ListPlacements(ctx, org);
  ASSERT_TRUE(slot) << Err(slot);
  EXPECT_EQ(json::Marshal(*slot), json::Marshal(*list));
  Result<std::optional<std::vector<core::Rollout>>> rollouts = core.Edge->ListRollouts(ctx);
  ASSERT_TRUE(rollouts) << Err(rollouts);
  EXPECT_EQ(json::Marshal(*rollouts), "null");
  (void)live;
}

}  // namespace
}  // namespace korvel::edge::placement
