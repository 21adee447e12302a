/*
 * Compares the diagnostic lines with exact texts and then runs real windows over a fake engine
 * with short intervals. The line tests feed the builders with fixed records, a made-up task
 * directory and shifted metrics, so they need no running engine. The window tests collect what
 * Diag writes from its own thread and judge it by the order of the lines and the reason at the
 * end.
 */
#include "edge/instance/diag.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "dadaze/engine/metrics.h"

namespace korvel::edge::instance {
namespace {

using dadaze::engine::HostRecord;

// Fields left out of the record are 0, so their changes must print as "+0" instead of being
// dropped.
TEST(DiagLines, CountersBaseThenSignedChanges) {
  protocol::EdgeInstanceCounters a{.state = 2,
                                   .hosts_main = 3,
                                   .hosts_pending = 1,
                                   .handshakes_initiated = 10,
                                   .dropped_no_rule = 4,
                                   .conntrack = 7,
                                   .tun_rx = 100,
                                   .tun_tx = 90,
                                   .goroutines = 12,
                                   .fds = 20,
                                   .mem_bytes = 4096};
  EXPECT_EQ(CountersLine(a, std::nullopt),
            "base state=2 hosts_main=3 hosts_pending=1 conntrack=7 goroutines=12 fds=20 "
            "mem_bytes=4096 hs_initiated=+10 hs_timed_out=+0 hs_scope_dropped=+0 "
            "dropped_no_rule=+4 dropped_local_addr=+0 dropped_remote_addr=+0 tun_rx=+100 "
            "tun_tx=+90");
  protocol::EdgeInstanceCounters b = a;
  b.handshakes_initiated = 13;
  b.tun_rx = 90;  // a restarted engine's counter may go down
  // Only the eight cumulative counters are shown as changes, so initiated handshakes going from 10
  // to 13 print +3. The gauges, such as hosts_main, are repeated at their present value.
  EXPECT_EQ(CountersLine(b, a),
            "counters state=2 hosts_main=3 hosts_pending=1 conntrack=7 goroutines=12 fds=20 "
            "mem_bytes=4096 hs_initiated=+3 hs_timed_out=+0 hs_scope_dropped=+0 "
            "dropped_no_rule=+0 dropped_local_addr=+0 dropped_remote_addr=+0 tun_rx=-10 "
            "tun_tx=+0");
}

// An empty addr gives a host without an address; addr itself must not be null, as its first
// character is read.
HostRecord H(const char* addr, uint32_t local, uint32_t remote = 0, uint64_t ctr = 0) {
  HostRecord h{.local_index = local, .remote_index = remote, .message_counter = ctr};
  if (*addr) h.vpn_addrs.push_back(IPAddr::Parse(addr).value());
  return h;
}

// Rows by address bytes, then main before pending, then local index; more
// than 50 rows are cut to 50 with " shown=50".
TEST(DiagLines, PeersSortedAndCut) {
  // The expected order has the host without an address first, then .9 before .10, which text order
  // would reverse. At each address the main row precedes the pending one even where its local
  // index is higher, as with 5 and 1.
  EXPECT_EQ(PeersLine({H("10.0.0.9", 5, 6, 7), H("10.0.0.10", 3), H("", 9)},
                      {H("10.0.0.9", 1), H("10.0.0.10", 2)}),
            "peers main=3 pending=2 -/9/0/0/m 10.0.0.9/5/6/7/m 10.0.0.9/1/0/0/p 10.0.0.10/3/0/0/m "
            "10.0.0.10/2/0/0/p");
  std::vector<HostRecord> many;
  for (uint32_t i = 0; i < 60; ++i)
    many.push_back(H(("10.1.0." + std::to_string(i + 1)).c_str(), 100 + i));
  std::string line = PeersLine(many, {});
  EXPECT_TRUE(line.starts_with("peers main=60 pending=0 shown=50 10.1.0.1/100/0/0/m ")) << line;
  EXPECT_TRUE(line.ends_with(" 10.1.0.50/149/0/0/m")) << line;
}

// Every value is clamped into 0..2^53, the state into 0..4; a metric of
// another kind or none reads 0.
TEST(DiagLines, CountersClamped) {
  dadaze::engine::RegisterEngineMetrics();
  auto& conntrack = dadaze::engine::Gauge(dadaze::engine::metric::kConntrack);
  auto& rx = dadaze::engine::Counter(dadaze::engine::metric::kRxMessage);
  // Metrics belong to the whole process and may already hold values. Adding relative to the saved
  // ones brings the gauge to exactly -5 and the counter to 10 above the maximum, whatever ran
  // before.
  const int64_t c0 = conntrack.Value(), r0 = rx.Value();
  conntrack.Add(-c0 - 5);
  rx.Add(kCounterMax + 10 - r0);
  protocol::EdgeInstanceCounters got =
      EdgeCounters(7, FromUnixSeconds(1797000000), {.tasks = -1, .fds = 3, .mem_bytes = 1});
  // The old values are put back before the first check, so they are restored even when a check
  // fails.
  conntrack.Add(c0 + 5);
  rx.Add(-(kCounterMax + 10 - r0));
  EXPECT_EQ(got.state, 4);
  EXPECT_EQ(got.conntrack, 0);
  EXPECT_EQ(got.tun_rx, kCounterMax);
  EXPECT_EQ(got.goroutines, 0);
  EXPECT_EQ(got.fds, 3);
  EXPECT_EQ(got.handshakes_scope_dropped, 0);
  EXPECT_EQ(got.started_at, 1797000000);
  EXPECT_EQ(EdgeCounters(-3, Time{}, {}).state, 0);
  // The real figures vary, but a running process has at least one thread and, while it lists them,
  // an open descriptor.
  EXPECT_GT(ReadProcessFigures().tasks, 0);
  EXPECT_GT(ReadProcessFigures().fds, 0);
}

// Threads grouped by name, busiest first, ties by name, ten at most.
TEST(DiagLines, TasksByThreadName) {
  // The process id gives test processes running side by side a directory each; the removal clears
  // what an earlier process with the same id may have left.
  const std::string dir = "/tmp/korvel-tasks-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  int n = 0;
  // Copies the layout of /proc/self/task: a numbered directory per thread whose comm file ends in
  // a newline. The lambda returns nothing because ASSERT_TRUE leaves it with a plain return.
  auto task = [&](const std::string& name) {
    std::string d = dir + "/" + std::to_string(++n);
    std::filesystem::create_directories(d);
    ASSERT_TRUE(WriteFileDurable(d + "/comm", name + "\n", 0644));
  };
  for (auto* name : {"udp-rx", "udp-rx", "udp-rx", "tun", "tun", "main", "b", "a"}) task(name);
  // Eight threads under five names: udp-rx and tun lead by count, and the three single ones follow
  // by name.
  EXPECT_EQ(TasksLine(dir), "goroutines total=8 3:udp-rx 2:tun 1:a 1:b 1:main");
  // Twelve more names make seventeen. Each name shown has one colon and the header has none, so
  // counting colons counts the names.
  for (int i = 0; i < 12; ++i) task("t" + std::to_string(10 + i));
  std::string line = TasksLine(dir);
  EXPECT_EQ(std::count(line.begin(), line.end(), ':'), 10) << line;
  std::filesystem::remove_all(dir);
  // With the directory gone nothing can be listed, and the total falls back to 1.
  EXPECT_EQ(TasksLine(dir), "goroutines total=1");

  // This process: a named thread shows under its name.
  std::atomic<bool> named{false}, done{false};
  // The flag named keeps the test from reading before the name is set, and done keeps the thread
  // alive while it is read. The thread uses both by reference, so it must be joined before they go
  // out of scope.
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "diag-probe");
    named = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!named) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(TasksLine().find(" 1:diag-probe"), std::string::npos) << TasksLine();
  done = true;
  t.join();
}

TEST(DiagLines, RequestOfConfig) {
  EXPECT_EQ(DiagOf("korvel_diag:\n  until: 2026-12-16T10:00:00Z\n"),
            ParseRFC3339("2026-12-16T10:00:00Z").value());
  // The blank between date and time is accepted, and the half second survives the conversion to
  // microseconds.
  EXPECT_EQ(DiagOf("korvel_diag:\n  until: 2026-12-16 10:00:00.5Z\n"),
            ParseRFC3339("2026-12-16T10:00:00.5Z").value());
  // A quoted text works like a plain one, and the offset is applied: 11:00 at +01:00 is 10:00 UTC.
  EXPECT_EQ(DiagOf("korvel_diag:\n  until: \"2026-12-16T11:00:00+01:00\"\n"),
            ParseRFC3339("2026-12-16T10:00:00Z").value());
  EXPECT_EQ(DiagOf("listen:\n  port: 4242\n"), std::nullopt);
  // A value that isn't a time counts as no request, as does a list where the map should be.
  EXPECT_EQ(DiagOf("korvel_diag:\n  until: soon\n"), std::nullopt);
  EXPECT_EQ(DiagOf("korvel_diag: [1, 2]\n"), std::nullopt);
  EXPECT_EQ(DiagOf(": : :"), std::nullopt);
}

// A window over a fake engine with short settings: the cap never moves,
// the budget ends it, an earlier request closes it.
class DiagWindowTest : public ::testing::Test {
 protected:
  // An engine in state with one main tunnel, in a process of three tasks.
  class Engine final : public DiagSource {
   public:
    explicit Engine(int64_t state) : state_(state) {}
    int64_t State() const override { return state_; }
    Tunnels Peers() const override { return {{H("10.0.0.1", 1)}, {}}; }
    ProcessFigures Figures() const override { return ProcessFigures{.tasks = 3}; }
    std::string Tasks() const override { return "goroutines total=3"; }

   private:
    int64_t state_;
  };

  // The callback runs on the thread that calls Set and on the window's own thread, so it takes
  // mu_. It also points at this fixture; the Diag must be destroyed first, which a local in the
  // test body ensures.
  std::unique_ptr<Diag> Make(DiagSettings s, int64_t state = 0) {
    return std::make_unique<Diag>(
        "plc_1", std::make_shared<Engine>(state),
        [this](const std::string& l) {
          std::lock_guard lock(mu_);
          lines_.push_back(l);
        },
        s);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The search starts after the 11 characters of "diag plc_1 " and finds the blank that ends the
    // time. The text begins one past it, and taking size - sp - 2 characters leaves out the final
    // newline.
    for (const auto& l : lines_) {
      // "diag plc_1 <time> <text>\n" -> text
      size_t sp = l.find(' ', std::string("diag plc_1 ").size());
      out.push_back(l.substr(sp + 1, l.size() - sp - 2));
    }
    return out;
  }
  void WaitClosed(Diag& d) {
    // Waits about two seconds at most and then returns without failing; the checks that follow
    // show whether the window closed. Once Open reads false, the reason has already been written,
    // because Close resets the window after that.
    for (int i = 0; i < 400 && d.Open(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DiagWindowTest, CapBudgetAndClose) {
  // Two hours asked, a 300 ms cap: over at the cap; moving the end keeps it.
  auto d = Make({.every = std::chrono::milliseconds(50), .cap = std::chrono::milliseconds(300)});
  const Time t0 = Now();
  d->Set(t0 + std::chrono::hours(2));
  ASSERT_TRUE(d->Open());
  // Moves the request to three hours while the window is open. The end stays at the 300 ms cap
  // fixed by the first call.
  d->Set(t0 + std::chrono::hours(3));
  WaitClosed(*d);
  const auto took = Now() - t0;
  std::vector<std::string> l = Lines();
  // The opening line, the three lines of the first tick and the counters line of the second make
  // five.
  ASSERT_GE(l.size(), 5u);
  EXPECT_TRUE(l[0].starts_with("open until ")) << l[0];
  // The first 11 characters are "open until ", and the rest must parse as a time. The bound below
  // is far under the two hours asked for, so it shows that the cap was announced as the end.
  Time end = ParseRFC3339(l[0].substr(11)).value();
  EXPECT_LE(end - t0, std::chrono::seconds(2));
  EXPECT_TRUE(l[1].starts_with("base state=0 ")) << l[1];
  EXPECT_EQ(l[2], "peers: no fork running");
  EXPECT_EQ(l[3], "goroutines total=3");
  EXPECT_TRUE(l[4].starts_with("counters state=0 ")) << l[4];
  EXPECT_EQ(l.back(), "window over");
  // The lower bound shows that the window wasn't cut short; the upper one is loose to allow for a
  // slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(5));

  // A budget of five lines: "budget spent", counted outside the budget.
  lines_.clear();
  // The five lines are the opening, counters, peers, tasks and the next counters line. The peers
  // line after them meets the spent budget and is replaced by the reason. State 2 stands for a
  // running engine, so the tunnels are listed.
  auto b =
      Make({.every = std::chrono::milliseconds(10), .cap = std::chrono::hours(1), .budget = 5}, 2);
  b->Set(Now() + std::chrono::hours(1));
  WaitClosed(*b);
  l = Lines();
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[2], "peers main=1 pending=0 10.0.0.1/1/0/0/m");
  EXPECT_EQ(l.back(), "budget spent");

  // An end in the past closes an open window and opens none.
  lines_.clear();
  // With an interval of an hour the thread writes one tick at most and then sleeps, so the end has
  // to come from Set.
  auto c = Make({.every = std::chrono::hours(1)});
  c->Set(Now() + std::chrono::hours(1));
  ASSERT_TRUE(c->Open());
  c->Set(Now() - std::chrono::seconds(1));
  // No wait is needed: Set closes the window itself before it returns.
  EXPECT_FALSE(c->Open());
  // A second close finds no window and must write nothing, which the count of one "closed" line
  // confirms.
  c->Set(std::nullopt);
  l = Lines();
  // The reason is last even if the thread was in the middle of its tick, because Line writes
  // nothing once the window is closed.
  EXPECT_EQ(l.back(), "closed");
  EXPECT_EQ(std::count(l.begin(), l.end(), "closed"), 1);
}

}  // namespace
}  // namespace korvel::edge::instance
