// What building a bug report costs with log-heavy diagnostics, 200 kB and
// 1 MiB of agent JSON: the whole `Build` (pre-filter over every text,
// labels reserved, the redactor over the diagnostics, the draft's texts,
// then cut to 43648 bytes) next to the redactor's `Any` over the same
// diagnostics alone. The two should stay within 2x of each other: what
// `Build` adds to the redaction is the pre-filter and the cut.
//
// Build_Stages splits one `Build` of the same input into the steps that
// can be run from outside (pre-filter walk, `Reserve` of the marshalled
// diagnostics, `Any`); the rest of its time is the cut to the budget.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/gcc_warnings.h"
#include "bugreport/prefilter.h"
#include "bugreport/report.h"
#include "redact/redact.h"
#include "redact/value.h"

namespace korvel::bugreport {
namespace {

// One log line of the kind the agent keeps: time, level, component and a
// message naming hosts, addresses and users, a share of them errors and
// now and then a secret the redactor has to remove.
std::string logLine(int i) {
  std::string n = std::to_string(i);
  std::string t = "2024-05-01T14:" + std::to_string(10 + i / 3600 % 50) + ":" +
                  std::to_string(10 + i / 60 % 50) + "." + std::to_string(100 + i % 900) + "Z ";
  switch (i % 8) {
    case 0:
      return t + "INFO tunnel: handshake with peer 100.64." + std::to_string(i % 250) + "." +
             std::to_string(i % 200 + 1) + ":41641 ok rtt=" + std::to_string(i % 90) + "ms";
    case 1:
      return t + "INFO dns: resolved build-" + std::to_string(i % 40) +
             ".corp.example.net to 192.0.2." + std::to_string(i % 250 + 1) + " in 3ms";
    case 2:
      return t + "WARN checkin: control slow to answer (2 tries) request " + n +
             " from C:\\Users\\alice.smith\\AppData\\Local\\Korvel\\agent.log";
    case 3:
      return t + "ERROR route: connect to laptop-" + std::to_string(i % 17) +
             ".office.example.com failed after 3 tries (code 0x1f) E_TIMEOUT";
    case 4:
      return t + "INFO wg: peer fd7a:115c:a1e0::" + std::to_string(i % 99 + 1) +
             " endpoint 203.0.113." + std::to_string(i % 250 + 1) +
             ":51820 mac 3c:22:fb:" + std::to_string(10 + i % 80) + ":aa:01";
    case 5:
      return t + "DEBUG http: GET https://control.example.org/v1/checkin?device=dev_" + n +
             " Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl";
    case 6:
      return t + "INFO policy: applied 12 rules for user bob@example.com, 3 grants, version " + n;
    default:
      return t + "INFO stats: rx=" + std::to_string(i * 37 % 100000) +
             " tx=" + std::to_string(i * 53 % 100000) + " drops=0 path=direct";
  }
}

// Diagnostics whose JSON is at least `target` bytes, nearly all of it in
// three log files; a small status, config, events and engine list beside.
KORVEL_GCC_IGNORE("-Wmaybe-uninitialized")  // g++ 12 loses which member of a Value is live
redact::Value diagnostics(size_t target) {
  redact::Object status{{"state", "connected"},
                        {"hostname", "alices-laptop.corp.example.net"},
                        {"overlay_ip", "fd7a:115c:a1e0::12"}};
  redact::Object config{{"control_url", "https://control.example.org"},
                        {"log_level", "debug"},
                        {"api_key", "k3y_9f8e7d6c5b4a39281706f5e4d3c2b1a0"}};
  redact::Array events, dadaze;
  for (int i = 0; i < 40; ++i) {
    events.push_back(redact::Object{{"at", "2024-05-01T14:00:00Z"},
                                    {"kind", "link_change"},
                                    {"detail", "wifi up on 10.0.0." + std::to_string(i + 2)}});
    dadaze.push_back(redact::Value("engine: path to peer 100.64.0." + std::to_string(i + 1) +
                                   " switched to relay"));
  }
  redact::Object diag{{"schema", "korvel.diag.v1"},
                      {"agent", redact::Object{{"version", "1.4.2"}, {"dadaze_version", "0.9.1"}}},
                      {"status", status},
                      {"config", config},
                      {"events", events},
                      {"dadaze", dadaze}};
  const char* files[] = {"agent.log", "tunnel.log", "service.log"};
  redact::Array logs[3];
  size_t have = redact::Marshal(redact::Value(diag)).size() + 200;
  for (int i = 0; have < target; ++i) {
    std::string l = logLine(i);
    have += l.size() + 3;
    logs[i % 3].push_back(redact::Value(std::move(l)));
  }
  redact::Array entries;
  for (int f = 0; f < 3; ++f)
    entries.push_back(redact::Object{{"file", files[f]}, {"lines", std::move(logs[f])}});
  diag["logs"] = std::move(entries);
  return redact::Value(std::move(diag));
}
KORVEL_GCC_IGNORE_END

Draft draft() {
  Draft d;
  d.title = "The tunnel drops every few minutes";
  d.component = "agent";
  d.what_happened = "The tunnel to the office dropped three times this morning.";
  d.steps = {"Connect", "Wait ten minutes"};
  return d;
}

const redact::Value& Diag(int64_t size) {
  static const redact::Value small = diagnostics(200 * 1000);
  static const redact::Value large = diagnostics(1 << 20);
  return size == 0 ? small : large;
}

void label(benchmark::State& s) {
  const redact::Value& d = Diag(s.range(0));
  s.SetLabel(s.range(0) == 0 ? "200kB" : "1MiB");
  s.counters["diag_bytes"] = static_cast<double>(redact::Marshal(d).size());
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) *
                      static_cast<int64_t>(s.counters["diag_bytes"]));
}

void BM_Build(benchmark::State& s) {
  BuildInput in{
      draft(), {"1.4.2", "1.4.2", "0.9.1", ""}, "linux/amd64", Diag(s.range(0)), Time{}, {}, {}};
  int64_t bytes = 0;
  for (auto _ : s) {
    auto r = Build(in);
    if (!r) {
      s.SkipWithError(r.error().text().c_str());
      return;
    }
    bytes = r->bytes;
    benchmark::DoNotOptimize(r);
  }
  label(s);
  s.counters["report_bytes"] = static_cast<double>(bytes);
}

void BM_Any(benchmark::State& s) {
  const redact::Value& d = Diag(s.range(0));
  for (auto _ : s) {
    redact::Redactor red({}, {}, {});
    redact::Value v = red.Any(d);
    benchmark::DoNotOptimize(v);
  }
  label(s);
}

// Per step of one Build, in milliseconds per iteration: the steps run from
// outside as Build runs them, then the whole Build; "rest" is Build less
// the three, the cut to the budget and the draft's texts.
void BM_Build_Stages(benchmark::State& s) {
  const redact::Value& d = Diag(s.range(0));
  BuildInput in{draft(), {"1.4.2", "1.4.2", "0.9.1", ""}, "linux/amd64", d, Time{}, {}, {}};
  using clock = std::chrono::steady_clock;
  double pre = 0, reserve = 0, any = 0, build = 0;
  auto ms = [](clock::duration x) { return std::chrono::duration<double, std::milli>(x).count(); };
  for (auto _ : s) {
    auto t0 = clock::now();
    Prefilter pf;
    walkStrings(d, [&](std::string_view t) { pf.Scan(t); });
    benchmark::DoNotOptimize(pf);
    auto t1 = clock::now();
    redact::Redactor red({}, {}, {});
    red.Reserve(redact::Marshal(d));
    auto t2 = clock::now();
    redact::Value v = red.Any(d);
    benchmark::DoNotOptimize(v);
    auto t3 = clock::now();
    auto r = Build(in);
    auto t4 = clock::now();
    if (!r) {
      s.SkipWithError(r.error().text().c_str());
      return;
    }
    pre += ms(t1 - t0);
    reserve += ms(t2 - t1);
    any += ms(t3 - t2);
    build += ms(t4 - t3);
  }
  label(s);
  auto n = static_cast<double>(s.iterations());
  s.counters["prefilter_ms"] = pre / n;
  s.counters["reserve_ms"] = reserve / n;
  s.counters["any_ms"] = any / n;
  s.counters["build_ms"] = build / n;
  s.counters["rest_ms"] = (build - pre - reserve - any) / n;
}

BENCHMARK(BM_Build)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Any)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_Stages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::bugreport
