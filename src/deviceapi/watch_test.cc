// The watch long-poll end to end: real machines over loopback, the real
// signer sealing the answers, the hub on its own connection woken by real
// Bump commits. Immediate answers and refusals, a hold that ends
// unchanged, a wake-up that is only a hint, a newer watch ending the older
// one, a client that goes away, many holds on few workers, one wake-up
// answering only the watches it is news to, and an outage of the hub's
// connection.

#include "deviceapi/watch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/random.h"
#include "core/service/audit.h"
#include "deviceapi/hub.h"
#include "deviceapi/test_fixture.h"
#include "protocol/records.h"

namespace korvel::deviceapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Err;
using testing::Machine;
using Steady = std::chrono::steady_clock;

class WatchTest : public testing::DeviceAPIFixture {
 protected:
  void SetUp() override {
    DeviceAPIFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto h = StartHub(ctx, db().control_url);
    ASSERT_TRUE(h) << Err(h);
    hub = *h;
    Hold(kHold);
  }
  void TearDown() override {
    // Holds answer on the watch's own threads: let them finish first.
    for (int i = 0; i < 100 && Running() > 0; ++i) std::this_thread::sleep_for(milliseconds(50));
    std::this_thread::sleep_for(milliseconds(100));
    hub.reset();
    DeviceAPIFixture::TearDown();
  }

  // Serves a server with the hub whose watches hold at most d.
  void Hold(Duration d) {
    Serve([this, d](ServerDeps& deps) {
      deps.Hub = hub;
      deps.WatchHold = d;
    });
  }

  static constexpr Duration kHold = seconds(2);
  static constexpr Duration kLongHold = seconds(20);
  std::shared_ptr<Hub> hub;

  size_t Running() {
    runningWatches& running = server().watches();
    MutexLock lock(running.mu);
    return running.byKey.size();
  }
  bool Holding(const Machine& m, const std::string& of) {
    runningWatches& running = server().watches();
    MutexLock lock(running.mu);
    return running.byKey.count(watchKey(ParsedKey(m.Kid()), of)) == 1;
  }
  // Waits until the server holds the machine's watch.
  void AwaitHold(const Machine& m, const std::string& of) {
    for (int i = 0; i < 2000 && !Holding(m, of); ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(Holding(m, of));
  }

  protocol::client::ClientOutcome Watch(Machine& m, const std::string& dev, int64_t genSeen,
                                        std::string_view techMint = "",
                                        std::string_view otherOrg = "",
                                        std::optional<Context> within = std::nullopt) {
    protocol::WatchReq req;
    static_cast<protocol::ReqCommon&>(req) = m.Common("watch");
    if (!otherOrg.empty()) req.org = otherOrg;
    req.dev = dev;
    req.gen_seen = genSeen;
    req.tech_mint = techMint;
    return m.Do(within.value_or(ctx), "watch", req);
  }
  std::future<protocol::client::ClientOutcome> WatchLater(Machine& m, const std::string& dev,
                                                          int64_t genSeen) {
    return std::async(std::launch::async,
                      [this, &m, dev, genSeen] { return Watch(m, dev, genSeen); });
  }

  int64_t Bump(const std::string& of) {
    int64_t gen = 0;
    InOrg(of, [&](store::Tx& tx) {
      auto g = core::Bump(ctx, tx);
      ASSERT_TRUE(g) << Err(g);
      gen = *g;
    });
    return gen;
  }

  // The answer's changed and gen; fails the test on an error.
  static std::pair<bool, int64_t> Answer(const protocol::client::ClientOutcome& o) {
    EXPECT_TRUE(o.status) << Err(o.status);
    EXPECT_TRUE(o.result.has_value());
    if (!o.result) return {false, -1};
    EXPECT_TRUE(o.result->changed.has_value()) << "changed must be present";
    EXPECT_TRUE(o.result->error.empty()) << o.result->error;
    return {o.result->changed.value_or(false), o.result->gen};
  }
  // The refusal's code and reason.
  static std::pair<std::string, std::string> Refusal(const protocol::client::ClientOutcome& o) {
    EXPECT_FALSE(o.status);
    if (o.status) return {};
    const protocol::ProtoError* pe = As<protocol::ProtoError>(o.status.error());
    EXPECT_NE(pe, nullptr) << Err(o.status);
    if (!pe) return {};
    return {pe->Code, pe->Detail};
  }
};

TEST_F(WatchTest, AnswersAtOnceOrRefuses) {
  // "At once" is well inside a long hold, however loaded the machine.
  Hold(kLongHold);
  Machine m = NewMachine();
  std::string dev = SeedDevice(m);
  Machine other = NewMachine();
  std::string otherDev = SeedDevice(other);
  int64_t gen = Gen(ParsedOrg(org));

  // A generation above what the device has seen answers at once.
  auto start = Steady::now();
  EXPECT_EQ(Answer(Watch(m, dev, gen - 1)), std::make_pair(true, gen));
  EXPECT_LT(Steady::now() - start, kLongHold / 2);

  struct Case {
    std::string name, dev, techMint, org, code, reason;
  };
  const Case refusals[] = {
      {"another key's device", otherDev, "", "", "not_found", "unknown device"},
      {"no such device", "dev_nosuch", "", "", "not_found", "unknown device"},
      {"no such org", dev, "", "org_nosuch", "not_found", "unknown device"},
      {"no such tech mint", "", "tm_nosuch", "", "not_found", "unknown tech mint"},
  };
  for (const Case& c : refusals)
    EXPECT_EQ(Refusal(Watch(m, c.dev, gen, c.techMint, c.org)), std::make_pair(c.code, c.reason))
        << c.name;
  // A body whose members don't decode as a watch request.
  std::string common = json::Marshal(m.Common("watch"));
  std::string bad =
      common.substr(0, common.size() - 1) + fmt::format(R"(,"dev":"{}","gen_seen":"soon"}})", dev);
  EXPECT_EQ(Refusal(m.client->DoBody(ctx, "watch", bad)),
            std::make_pair(std::string("policy_denied"), std::string("body")));

  // An org that is gone for the device answers changed, without a generation.
  for (std::string_view status : {"pending", "leaving", "deleted"}) {
    Sql(fmt::format("UPDATE orgs SET status = '{}' WHERE id = '{}'", status, org));
    start = Steady::now();
    EXPECT_EQ(Answer(Watch(m, dev, gen)), std::make_pair(true, int64_t{0})) << status;
    EXPECT_LT(Steady::now() - start, kLongHold / 2) << status;
  }
  Sql(fmt::format("UPDATE orgs SET status = 'active' WHERE id = '{}'", org));
  EXPECT_EQ(Running(), 0u);
}

TEST_F(WatchTest, ATechDeviceWatchesUnderALiveMint) {
  Machine pc = NewMachine();
  SeedKey(pc, "software");
  std::string user = NewID("usr");
  Sql(fmt::format(
      "INSERT INTO users (id, display_name, home_org, ident) VALUES ('{0}', 'Tech', '{1}', "
      "'{0}@example.com'); INSERT INTO role_bindings (org_id, user_id, role, source) VALUES "
      "('{1}', '{0}', 'tech', 'direct'); INSERT INTO tech_devices (org_id, kid, user_id, status) "
      "VALUES ('{1}', '{2}', '{0}', 'approved')",
      user, org, pc.Kid()));
  auto mint = [&](std::string_view state, std::string_view notAfter) {
    std::string id = NewID("tmt");
    Sql(fmt::format(
        "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, "
        "id, state) VALUES ('{}', '{}', '{}', '{}', now() - interval '1 hour', now() + interval "
        "'{}', 'support', '{}', '{}')",
        org, user, pc.Kid(), HexEncode(RandomBytes(32)), notAfter, id, state));
    return id;
  };
  int64_t gen = Gen(ParsedOrg(org));
  EXPECT_EQ(Answer(Watch(pc, "", gen - 1, mint("live", "1 hour"))), std::make_pair(true, gen));
  for (auto [state, notAfter] : {std::pair{"live", "-1 minute"}, std::pair{"revoked", "1 hour"}})
    EXPECT_EQ(Refusal(Watch(pc, "", gen - 1, mint(state, notAfter))),
              std::make_pair(std::string("not_found"), std::string("unknown tech mint")))
        << state << " " << notAfter;
}

TEST_F(WatchTest, HoldsUntilItsOrgsGenerationRises) {
  Machine m = NewMachine();
  std::string dev = SeedDevice(m);
  std::string elsewhere = NewSignedOrg();
  int64_t gen = Gen(ParsedOrg(org));

  // Nothing changes: the hold runs out and answers unchanged.
  auto start = Steady::now();
  EXPECT_EQ(Answer(Watch(m, dev, gen)), std::make_pair(false, gen));
  EXPECT_GE(Steady::now() - start, kHold - milliseconds(100));
  EXPECT_EQ(Running(), 0u);

  // A change elsewhere and a wake-up without a change keep it waiting; a
  // change of its own org answers it, well before a long hold ends.
  Hold(kLongHold);
  start = Steady::now();
  auto w = WatchLater(m, dev, gen);
  AwaitHold(m, org);
  Bump(elsewhere);
  hub->publish(org);
  EXPECT_EQ(w.wait_for(milliseconds(400)), std::future_status::timeout);
  int64_t raised = Bump(org);
  ASSERT_GT(raised, gen);
  EXPECT_EQ(Answer(w.get()), std::make_pair(true, raised));
  EXPECT_LT(Steady::now() - start, kLongHold / 2);
  EXPECT_EQ(Running(), 0u);
}

TEST_F(WatchTest, ANewerWatchOfTheSameKeyAndOrgEndsTheOlder) {
  Hold(seconds(10));
  Machine m = NewMachine();
  std::string dev = SeedDevice(m);
  int64_t gen = Gen(ParsedOrg(org));

  auto first = WatchLater(m, dev, gen);
  AwaitHold(m, org);
  auto start = Steady::now();
  auto second = WatchLater(m, dev, gen);
  ASSERT_EQ(first.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(Answer(first.get()), std::make_pair(false, gen));
  EXPECT_LT(Steady::now() - start, seconds(5));

  // The older one leaves the newer one's entry in place, and it still wakes.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(Holding(m, org));
  EXPECT_EQ(second.wait_for(milliseconds(100)), std::future_status::timeout);
  int64_t raised = Bump(org);
  EXPECT_EQ(Answer(second.get()), std::make_pair(true, raised));
  EXPECT_EQ(Running(), 0u);
}

TEST_F(WatchTest, AClientThatGoesAwayEndsItsHold) {
  Hold(seconds(30));
  Machine m = NewMachine();
  std::string dev = SeedDevice(m);
  // The client goes away once the server holds its watch.
  auto [leaving, leave] = ctx.WithCancel();
  auto gone = std::async(std::launch::async, [&, c = leaving] {
    return Watch(m, dev, Gen(ParsedOrg(org)), "", "", c);
  });
  AwaitHold(m, org);
  leave();
  EXPECT_FALSE(gone.get().status);
  for (int i = 0; i < 500 && Holding(m, org); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(Holding(m, org));
}

TEST_F(WatchTest, HeldWatchesKeepNoWorker) {
  // More holds than the server has request workers or pooled database
  // connections.
  constexpr int kMachines = 24;
  ASSERT_GT(kMachines, DeviceServerOptions().worker_threads);
  ASSERT_GT(kMachines, core.DB->pool().MaxConns());
  Hold(kLongHold);
  std::vector<Machine> ms;
  std::vector<std::string> devs;
  for (int i = 0; i < kMachines; ++i) {
    ms.push_back(NewMachine());
    devs.push_back(SeedDevice(ms.back()));
  }
  int64_t gen = Gen(ParsedOrg(org));
  std::vector<std::future<protocol::client::ClientOutcome>> held;
  for (int i = 0; i < kMachines; ++i) held.push_back(WatchLater(ms[i], devs[i], gen));
  for (const Machine& m : ms) AwaitHold(m, org);

  // Another request, which reads every org through the pool, is still
  // served at once: it doesn't wait for a hold to end.
  auto start = Steady::now();
  net::Response w = Post("/.well-known/korvel", "", "GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_LT(Steady::now() - start, kLongHold / 2);

  int64_t raised = Bump(org);
  for (auto& f : held) EXPECT_EQ(Answer(f.get()), std::make_pair(true, raised));
}

TEST_F(WatchTest, OneWakeOfAnOrgAnswersOnlyTheWatchesItsChangeIsNewTo) {
  // Watches of one org woken together share a read of the generation; each
  // still compares it with its own gen_seen.
  constexpr int kEach = 6;
  Hold(kLongHold);
  std::vector<Machine> ms;
  std::vector<std::string> devs;
  for (int i = 0; i < 2 * kEach; ++i) {
    ms.push_back(NewMachine());
    devs.push_back(SeedDevice(ms.back()));
  }
  // A stored generation ahead of the clock moves by one at each Bump. The
  // first half has seen it, the second half claims its next value already.
  const int64_t gen = Gen(ParsedOrg(org)) + 3'600'000'000;
  Sql(fmt::format("UPDATE generations SET gen = {} WHERE org_id = '{}'", gen, org));
  std::vector<std::future<protocol::client::ClientOutcome>> seen, ahead;
  for (int i = 0; i < kEach; ++i) seen.push_back(WatchLater(ms[i], devs[i], gen));
  for (int i = kEach; i < 2 * kEach; ++i) ahead.push_back(WatchLater(ms[i], devs[i], gen + 1));
  for (const Machine& m : ms) AwaitHold(m, org);

  int64_t first = Bump(org);
  ASSERT_EQ(first, gen + 1);
  for (auto& f : seen) EXPECT_EQ(Answer(f.get()), std::make_pair(true, first));
  for (auto& f : ahead) EXPECT_EQ(f.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(Running(), static_cast<size_t>(kEach));

  int64_t second = Bump(org);
  for (auto& f : ahead) EXPECT_EQ(Answer(f.get()), std::make_pair(true, second));
  EXPECT_EQ(Running(), 0u);
}

TEST_F(WatchTest, AfterAHubOutageEveryWatchReadsAgain) {
  testing::LogCapture log;
  Hold(seconds(20));
  Machine m = NewMachine();
  std::string dev = SeedDevice(m);
  std::string quiet = NewSignedOrg();
  Machine q = NewMachine(quiet);
  std::string qDev = SeedDevice(q);
  int64_t gen = Gen(ParsedOrg(org));

  auto changed = WatchLater(m, dev, gen);
  auto unchanged = WatchLater(q, qDev, Gen(ParsedOrg(quiet)));
  AwaitHold(m, org);
  AwaitHold(q, quiet);

  // The hub's backend goes, and the change's notification with it.
  ASSERT_EQ(
      Value("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
            "current_database() AND query LIKE 'LISTEN %' AND backend_type = 'client backend'"),
      "true");
  int64_t raised = Bump(org);
  EXPECT_EQ(Answer(changed.get()), std::make_pair(true, raised));
  EXPECT_EQ(log.With("deviceapi: watch hub: ").size(), 1u);
  // Back after the first delay and one connect, well inside the longest
  // back-off; a loaded machine may round that to a second or two.
  std::vector<std::string> back = log.With("deviceapi: watch hub back after ");
  ASSERT_EQ(back.size(), 1u);
  std::string away = back[0].substr(back[0].find(" after ") + 7);
  Result<Duration> d = ParseDuration(away);
  ASSERT_TRUE(d) << back[0];
  EXPECT_LT(*d, std::chrono::seconds(15)) << back[0];
  // The quiet org's watch read again and kept waiting.
  EXPECT_EQ(unchanged.wait_for(milliseconds(300)), std::future_status::timeout);
  int64_t quietGen = Bump(quiet);
  EXPECT_EQ(Answer(unchanged.get()), std::make_pair(true, quietGen));
}

}  // namespace
}  // namespace korvel::deviceapi
