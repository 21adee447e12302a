// The small start-up routines of the control role and its two channels.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/alarms.h"
#include "control/alertsink.h"
#include "control/channels.h"
#include "control/console.h"
#include "control/localfed.h"
#include "control/scheduler.h"

namespace korvel::control {
namespace routines_test {

// A listen address with no host or a wildcard host becomes IPv4 loopback, even for "[::]"; a
// specific host is kept, with the brackets of an IPv6 address. A missing or empty port gives an
// empty string, not an error.
TEST(ControlLocalFedURL, FromTheListenAddress) {
  struct Case {
    std::string listen, want;
  } cases[] = {
      {":443", "http://127.0.0.1:443"},
      {"[::]:443", "http://127.0.0.1:443"},
      {"0.0.0.0:8080", "http://127.0.0.1:8080"},
      {"[fd00::1]:443", "http://[fd00::1]:443"},
      {"10.0.0.5:443", "http://10.0.0.5:443"},
      {"ctl.example:443", "http://ctl.example:443"},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(localFedURL(c.listen), c.want) << c.listen;
}

// Both ends of the range are accepted: 0 and 4096 pass, while -1 and 4097 are refused. An absent
// section counts as 0.
TEST(ControlAlarms, TunnelFlapsMinRange) {
  struct Case {
    std::optional<int64_t> value;  // none: no alarms section
    int64_t want;                  // -1: refused
  } cases[] = {{std::nullopt, 0}, {0, 0}, {4096, 4096}, {4097, -1}, {-1, -1}};
  for (const Case& c : cases) {
    Config cfg;
    if (c.value) cfg.alarms = AlarmsSection{.tunnel_flaps_min = *c.value};
    core::Core core;
    // 99 matches no wanted value, so it shows whether applyAlarms wrote the field: an absent
    // section has to overwrite it with 0, and a refused value has to leave it alone.
    core.TunnelFlapsMin = 99;
    Status st = applyAlarms(cfg, core);
    if (c.want < 0) {
      ASSERT_FALSE(st) << *c.value;
      EXPECT_EQ(st.error().text(),
                "alarms.tunnel_flaps_min " + std::to_string(*c.value) + " out of range (0-4096)");
      EXPECT_EQ(core.TunnelFlapsMin, 99);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(core.TunnelFlapsMin, c.want);
  }
}

// An absent console section isn't an error, even with no rp: it gives an empty origin list.
TEST(ControlConsole, SectionCheckedAgainstTheRelyingParty) {
  Config none;
  Result<core::ConsoleOrigins> empty = consoleConfig(none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->origins.empty());

  Config cfg;
  cfg.console = core::ConsoleOrigins{.origins = {"https://console.example", "https://dezu.example"},
                                     .dezu = "https://dezu.example"};
  cfg.rp = core::RPConfig{.id = "example",
                          .origins = {"https://console.example", "https://dezu.example"}};
  Result<core::ConsoleOrigins> ok = consoleConfig(cfg);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->origins, cfg.console->origins);
  EXPECT_EQ(ok->dezu, "https://dezu.example");

  // Without rp no origin is a relying-party origin, so the check refuses.
  cfg.rp.reset();
  EXPECT_FALSE(consoleConfig(cfg));
}

// Sets an environment variable for one test.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& v) : name(std::move(n)) {
    setenv(name.c_str(), v.c_str(), 1);
  }
  // The variable is removed, not put back to an earlier value, so the names used here must belong
  // to this test alone.
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

// No section and an empty variable name both mean log only. Once a variable is named, a missing or
// malformed value is an error, not a quiet fallback to the log.
TEST(ControlAlertSink, LogOnlyUnlessAConnectionStringIsNamed) {
  unsetenv("KORVEL_TEST_ALERTS_UNSET");
  ScopedEnv bad("KORVEL_TEST_ALERTS_BAD", "InstrumentationKey=k;IngestionEndpoint=ftp://x");
  ScopedEnv good("KORVEL_TEST_ALERTS_GOOD", "InstrumentationKey=k;IngestionEndpoint=https://x/");
  struct Case {
    std::optional<std::string> env;  // none: no alerts section
    std::string err;                 // empty: a sink
    bool remote = false;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"KORVEL_TEST_ALERTS_UNSET", "alerts: KORVEL_TEST_ALERTS_UNSET is unset"},
      {"KORVEL_TEST_ALERTS_BAD",
       "alarm: the connection string needs InstrumentationKey and an http(s) IngestionEndpoint"},
      {"KORVEL_TEST_ALERTS_GOOD", "", true},
  };
  for (const Case& c : cases) {
    Config cfg;
    if (c.env) cfg.alerts = AlertsSection{.appinsights_conn_env = *c.env};
    std::vector<std::string> lines;
    auto sink = alertSink(cfg, [&](std::string_view l) { lines.emplace_back(l); });
    if (c.err.empty()) {
      ASSERT_TRUE(sink) << sink.error().text();
      EXPECT_EQ((*sink)->Remote(), c.remote);
      if (c.remote) {
        EXPECT_TRUE(lines.empty());
        continue;
      }
      EXPECT_EQ(lines,
                std::vector<std::string>{
                    "korvel control: alerts go to the log only (no alerts sink configured)\n"});
      continue;
    }
    ASSERT_FALSE(sink) << c.err;
    EXPECT_EQ(sink.error().text(), c.err);
    EXPECT_TRUE(lines.empty());
  }
}

// Eight errors fit, e1 to e8; e9 finds the queue full and is logged and dropped, so the sender can
// go on. Wait hands out the oldest and frees its place.
TEST(ControlFatalChannel, HoldsEightNeverBlocksAndAnswersTheFirst) {
  std::vector<std::string> logged;
  FatalChannel ch([&](std::string_view l) { logged.emplace_back(l); });
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(ch.Send(Error::New("e" + std::to_string(i))));
  EXPECT_FALSE(ch.Send(Error::New("e9")));  // returns at once: dropped
  EXPECT_EQ(logged,
            std::vector<std::string>{"korvel control: dropped a further fatal error: e9\n"});
  std::optional<Error> first = ch.Wait(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text(), "e1");
  // Taking e1 left seven waiting, so one more fits.
  EXPECT_TRUE(ch.Send(Error::New("room again")));
}

// The sleeps usually let Wait block first, but the outcome is the same if the other thread wins: a
// cancelled context still ends Wait with no error, and an error sent early stays queued.
TEST(ControlFatalChannel, WaitEndsWithTheContextOrAnErrorFromAnotherTask) {
  FatalChannel ch;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  EXPECT_FALSE(ch.Wait(ctx));
  canceler.join();

  FatalChannel ch2;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ch2.Send(Error::New("listener failed"));
  });
  std::optional<Error> got = ch2.Wait(Context::Background());
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "listener failed");
}

TEST(ControlKickChannel, HoldsOneKick) {
  KickChannel k;
  EXPECT_FALSE(k.Take());
  k.Kick();
  k.Kick();  // dropped: one is already waiting
  EXPECT_TRUE(k.Take());
  EXPECT_FALSE(k.Take());

  // Wait takes a waiting kick at once, one sent while it waits, and gives
  // up at its time or when its context is cancelled.
  using Steady = std::chrono::steady_clock;
  const Context bg = Context::Background();
  k.Kick();
  // The deadline is already reached when Wait looks, so a waiting kick has to win over an expired
  // time.
  EXPECT_TRUE(k.Wait(bg, Steady::now()));
  EXPECT_FALSE(k.Take());
  std::thread kicker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    k.Kick();
  });
  // The long deadline only bounds a failure: a lost kick gives false after 30 seconds, not a hang.
  EXPECT_TRUE(k.Wait(bg, Steady::now() + std::chrono::seconds(30)));
  kicker.join();
  const auto t0 = Steady::now();
  EXPECT_FALSE(k.Wait(bg, t0 + std::chrono::milliseconds(50)));
  // Only the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(Steady::now() - t0, std::chrono::milliseconds(50));
  auto [ctx, cancel] = bg.WithCancel();
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  EXPECT_FALSE(k.Wait(ctx, Steady::now() + std::chrono::seconds(30)));
  canceller.join();
}

TEST(ControlScheduler, AFailureIsFatalACleanEndIsNot) {
  FatalChannel ch;
  runScheduler(
      Context::Background(), [](const Context&) { return Ok(); }, ch);
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    // On an empty channel a live context would keep Wait blocked; cancelling it beforehand turns
    // Wait into a check that returns at once.
    cancel();
    EXPECT_FALSE(ch.Wait(ctx));  // nothing was sent
  }

  const Error lost = NewError("leader lock lost");
  std::atomic<bool> ran = false;
  runScheduler(
      Context::Background(),
      [&](const Context&) -> Status {
        ran = true;
        return Fail(lost);
      },
      ch);
  EXPECT_TRUE(ran);
  std::optional<Error> got = ch.Wait(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "scheduler: leader lock lost");
  // The prefix changes the text but keeps the cause, so callers can still match the original
  // error.
  EXPECT_TRUE(Is(*got, lost));
}

}  // namespace routines_test
}  // namespace korvel::control
