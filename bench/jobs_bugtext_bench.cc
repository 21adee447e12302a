// What the filing job spends on one report before any tracker call: the
// issue's title, body and labels (bugIssueText) plus the filing scan
// (bugScanHit) of a 60 KiB report of log lines, next to a bare Boost.JSON
// parse and print of the same report text. Needs no database.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>

#include "jobs/bugtext.h"

namespace korvel::jobs {
namespace {

// A report as intake stores it, its log lines bringing it to about 60 KiB.
const std::string& Report() {
  static const std::string report = [] {
    std::string lines;
    for (int i = 0; lines.size() < 60 * 1024; ++i) {
      if (i) lines += ",";
      lines += fmt::format(
          R"("2026-12-16T06:{:02}:{:02}Z agent: tunnel to lighthouse {} timed out after {} ms, retrying")",
          i / 60 % 60, i % 60, i % 7, 500 + i % 300);
    }
    return fmt::format(
        R"({{"title":"Tunnel drops every few minutes on the office gateway","component":"agent",)"
        R"("description":"The tunnel to the lighthouse drops and comes back.",)"
        R"("fingerprint_inputs":{{"component":"agent","version":"1.4.0","error_code":"E_TUNNEL_DOWN",)"
        R"("log_signature":"tunnel timed out","local_hash":"abc"}},"logs":[{}]}})",
        lines);
  }();
  return report;
}

void BM_IssueTextAndScan(benchmark::State& state) {
  const std::string& report = Report();
  for (auto _ : state) {
    Result<BugIssueText> text = bugIssueText("bug_01JF6N3V5Q7R9S1T3V5X7Z9B1D", report);
    if (!text) {
      state.SkipWithError(text.error().text().c_str());
      return;
    }
    bool hit = bugScanHit(report, text->title);
    benchmark::DoNotOptimize(hit);
    benchmark::DoNotOptimize(text->body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report.size()));
}
BENCHMARK(BM_IssueTextAndScan);

void BM_BareParseAndPrint(benchmark::State& state) {
  const std::string& report = Report();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(report);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report.size()));
}
BENCHMARK(BM_BareParseAndPrint);

}  // namespace
}  // namespace korvel::jobs
