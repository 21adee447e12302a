/*
 * The latches run here against a seeded database, with hand-built health reports as input. Results
 * are read back with SQL: the device's status, whether its live mark is set, the org's Gen value
 * and the audit lines. A device row is loaded in one transaction and handed to the latch in
 * another, so the latch works from a snapshot, which the racing test at the end exploits with two
 * threads and a third connection.
 */
#include "core/edge/latches.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/test_ids.h"
#include "core/edge/test_edge_fixture.h"
#include "protocol/records.h"
#include "store/conn.h"
#include "store/db/devices.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

class LatchTest : public testing::EdgeFixture {
 protected:
  // A failed read is recorded as a test failure but does not stop the test; the caller then gets a
  // default-built device.
  store::db::Device Load(const std::string& org, const std::string& id) {
    store::db::Device d;
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      d = KORVEL_TRY(
          store::db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(id)}));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return d;
  }
  // A report of a node that runs with its config applied and, unless nft
  // is empty, its nft document with that result.
  static protocol::Health Healthy(std::string_view nft = "applied") {
    // last_apply names the config document, while the nft result goes in the separate applies map,
    // as the gateway latch reads the two from different places.
    protocol::Health h{.service_running = true,
                       .last_apply = protocol::LastApply{.kind = "config", .result = "applied"}};
    if (!nft.empty()) h.applies["nft"] = {.kind = "nft", .result = std::string(nft)};
    return h;
  }
  // The status is written straight into the row after seeding, so a test can start from "revoked"
  // or "dormant" without going through the calls that lead there.
  std::string Gateway(std::string_view org, std::string_view name,
                      std::string_view status = "active") {
    std::string id = SeedDevice(ParsedOrg(org), name, "gateway");
    Sql(fmt::format("UPDATE devices SET status = '{}' WHERE id = '{}'", status, id));
    return id;
  }
  // Reloads the row on each call, so a second Latch for the same device sees the live mark the
  // first one set.
  Status Latch(const std::string& org, const std::string& id, const protocol::Health& h) {
    store::db::Device d = Load(org, id);
    return AttemptInOrg(
        org, [&](store::Tx& tx) { return LatchGateway(ctx, tx, core::Clock(core), d, h); });
  }
  // Gives status and live mark in one string: "active true" is an active device that has latched,
  // "decommissioned false" one that was retired without ever latching.
  std::string Live(const std::string& id) {
    return Value(fmt::format(
        "SELECT status || ' ' || (edge_live_since IS NOT NULL)::text FROM devices WHERE id = '{}'",
        id));
  }
};

TEST_F(LatchTest, GatewayLatchesOnItsReport) {
  struct Case {
    std::string name;
    protocol::Health health;
    bool latches;
  } cases[] = {
      {"nft applied", Healthy("applied"), true},
      {"nft unchanged", Healthy("unchanged"), true},
      {"no nft entry", Healthy(""), false},
      {"nft failed", Healthy("failed"), false},
      {"service down",
       [] {
         auto h = Healthy();
         h.service_running = false;
         return h;
       }(),
       false},
      {"config not applied",
       [] {
         auto h = Healthy();
         h.last_apply->result = "failed";
         return h;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new org for each case keeps the name "gw" free of predecessors from earlier cases.
    OrgID org = SeedOrg();
    std::string gw = Gateway(org, "gw");
    int64_t gen = Gen(org);
    // Holds for the cases that must not latch too, since those return Ok and change nothing.
    ASSERT_TRUE(Latch(org.Text(), gw, c.health));
    EXPECT_EQ(Live(gw), c.latches ? "active true" : "active false");
    // Gen must move exactly when the latch does: "nft failed" has to leave it where it was.
    EXPECT_EQ(Gen(org) > gen, c.latches);
  }
}

TEST_F(LatchTest, ANewGatewayReplacesItsPredecessorsOnce) {
  OrgID org = SeedOrg();
  std::string first = Gateway(org, "gw");
  ASSERT_TRUE(Latch(org.Text(), first, Healthy()));
  EXPECT_EQ(LastAudit(org, "verb || ' ' || detail::text"),
            R"(edge.gateway.live {"name": "gw", "replaced": null})");

  // Of the devices seeded from here on, only the dormant one can be replaced along with first:
  // gone is already revoked and other has a different name.
  std::string gone = Gateway(org, "gw", "revoked");
  std::string dormant = Gateway(org, "gw", "dormant");
  std::string other = Gateway(org, "gw-2");
  std::string next = Gateway(org, "gw");
  ASSERT_TRUE(Latch(org.Text(), next, Healthy()));
  // Predecessors are handled in id order, which need not be the order of seeding, so the expected
  // ids are sorted.
  std::vector<std::string> olds{first, dormant};
  std::sort(olds.begin(), olds.end());
  // Decommissioning changes the status and leaves the live mark, so first still reads true;
  // dormant never latched and reads false.
  EXPECT_EQ(Live(first), "decommissioned true");
  EXPECT_EQ(Live(dormant), "decommissioned false");
  EXPECT_EQ(Live(gone), "revoked false");
  EXPECT_EQ(Live(other), "active false");
  EXPECT_EQ(LastAudit(org, "verb || ' ' || (detail->'replaced')::text"),
            fmt::format(R"(edge.gateway.live ["{}", "{}"])", olds[0], olds[1]));
  // Each replaced device has its own line, pairing the old id with the new one; ordering by audit
  // id checks the sequence in which they were written.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(subject || ' ' || (detail->>'replaced_by'), ', ' "
                              "ORDER BY id) FROM audit WHERE org_id = '{}' AND verb = "
                              "'device.decommission'",
                              org)),
            fmt::format("{0} {2}, {1} {2}", olds[0], olds[1], next));

  // Latched once: a later report changes nothing.
  int64_t lines = AuditLines(org);
  ASSERT_TRUE(Latch(org.Text(), next, Healthy()));
  EXPECT_EQ(AuditLines(org), lines);

  // A decommissioned one's stale report finds its status changed.
  ASSERT_TRUE(Latch(org.Text(), first, Healthy()));
  EXPECT_EQ(AuditLines(org), lines);
}

// The report has no nft entry, which would hold a gateway back but not a relay. The first call
// differs from the second in its placed flag, and that alone must stop the latch.
TEST_F(LatchTest, SiteRelays) {
  OrgID org = SeedOrg();
  std::string relay = SeedRelay(org, "r1", "active", false);
  std::string placed = SeedRelay(org, "r2", "active", false);
  store::db::Device d = Load(org.Text(), relay), p = Load(org.Text(), placed);
  protocol::Health h = Healthy("");
  ASSERT_TRUE(
      AttemptInOrg(org, [&](store::Tx& tx) { return LatchSiteRelay(ctx, tx, true, p, h); }));
  EXPECT_EQ(Live(placed), "active false") << "a hosted placement never latches here";
  int64_t gen = Gen(org);
  ASSERT_TRUE(
      AttemptInOrg(org, [&](store::Tx& tx) { return LatchSiteRelay(ctx, tx, false, d, h); }));
  EXPECT_EQ(Live(relay), "active true");
  EXPECT_GT(Gen(org), gen);
  EXPECT_EQ(LastAudit(org, "actor || ' ' || verb || ' ' || detail::text"),
            fmt::format(R"(device:{} edge.relay.live {{"name": "r1"}})", relay));
}

}  // namespace
}  // namespace korvel::core

namespace korvel::core {
namespace {

// Two same-name gateways reporting live at the same moment: the second
// waits for the first's row locks, then finds itself decommissioned and
// does nothing. The rows are held by another connection until both
// check-ins have passed their first look, so they really overlap.
TEST_F(LatchTest, SameNameGatewaysRacingLatchOnce) {
  OrgID org = SeedOrg();
  std::string a = Gateway(org, "gw"), b = Gateway(org, "gw");
  // Both snapshots are taken while both gateways are active, so the early guards let both through
  // and only the read after the lock can stop the loser. The local db hides the fixture's db(),
  // hence this->db() below.
  store::db::Device da = Load(org.Text(), a), db = Load(org.Text(), b);
  auto holder = store::Conn::Connect(ctx, this->db().admin_url);
  ASSERT_TRUE(holder) << holder.error().text();
  // The transaction is left open on purpose: the row locks last until the COMMIT further down.
  ASSERT_TRUE((*holder)->ExecSimple(
      ctx, fmt::format("BEGIN; SELECT 1 FROM devices WHERE id IN ('{}', '{}') FOR UPDATE", a, b)));
  protocol::Health h = Healthy();
  // Each thread writes only its own slot, and the slots are read after both joins, so no mutex is
  // needed.
  std::array<Status, 2> got;
  auto latch = [&](int i, const store::db::Device& d) {
    got[i] = AttemptInOrg(
        org, [&](store::Tx& tx) { return LatchGateway(ctx, tx, core::Clock(core), d, h); });
  };
  std::thread ta(latch, 0, da), tb(latch, 1, db);
  // Time for both threads to get past the guards and block on the held rows.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE((*holder)->ExecSimple(ctx, "COMMIT"));
  ta.join();
  tb.join();
  EXPECT_TRUE(got[0]) << Err(got[0]);
  EXPECT_TRUE(got[1]) << Err(got[1]);
  std::vector<std::string> states = {Live(a), Live(b)};
  std::sort(states.begin(), states.end());
  // Either gateway may win, so the states are sorted before comparing. The loser was retired
  // before it could latch, which is why its mark reads false.
  EXPECT_EQ(states, (std::vector<std::string>{"active true", "decommissioned false"}));
  EXPECT_EQ(
      Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'edge.gateway.live'", org)), 1);
}

}  // namespace
}  // namespace korvel::core
