// The operator channel's runner over small request and results texts: the
// clock's edges, the save before each verb, the state carried from run to
// run and the pruning; and the command's files and exit codes.
#include "cli/opchannel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/file.h"
#include "cli/opchannel_ops.h"
#include "cli/test_cli_fixture.h"

namespace korvel::cli {
namespace opchannel_test {

using namespace std::chrono_literals;

const Time kNow = *ParseRFC3339("2026-12-16T12:00:00.250Z");

std::string At(Time t) { return FormatRFC3339Nano(t); }

// One request line of the request file.
std::string Req(std::string_view id, Time not_after, std::string_view op = "noop",
                std::string_view to = "control") {
  return fmt::format(R"({{"id":"{}","not_after":"{}","to":"{}","op":"{}"}})", id, At(not_after), to,
                     op);
}
std::string File(const std::vector<std::string>& reqs) {
  std::string out = R"({"v":1,"requests":[)";
  for (size_t i = 0; i < reqs.size(); ++i) out += (i ? "," : "") + reqs[i];
  return out + "]}";
}

// A run with a table of fake operations: "noop" answers {n: call count},
// "fails" refuses, "edge-replace" is the one once-per-run name. Each call
// and the results last saved before it are recorded.
struct Harness {
  std::vector<std::string> calls;        // "<id> <noun> <verb>"
  std::vector<std::string> saved_first;  // the results file as saved when each call came
  std::vector<std::string> saves;
  OpTable table;
  Harness() {
    auto noop = [this](const std::string&, std::string_view, const AdminCall& call) {
      Result<adminclient::Response> r = call("test", "noop", {});
      if (!r) return Result<OpOutput>(Fail(r.error()));
      return Result<OpOutput>(
          OpOutput{.result = {{"n", boost::json::value(static_cast<int64_t>(calls.size()))}},
                   .secret = {{"code", boost::json::value("s3cret")}}});
    };
    table["noop"] = {noop};
    table["edge-replace"] = {noop};
    table["fails"] = {[](const std::string&, std::string_view, const AdminCall&) {
      return Result<OpOutput>(Fail("no such org (not_found)"));
    }};
  }
  OpRun Run(std::string_view requests, std::string_view previous = "", Time now = kNow) {
    OpCall call = [this](const std::string& id, std::string_view noun, std::string_view verb,
                         const OpMap&) -> Result<adminclient::Response> {
      calls.push_back(fmt::format("{} {} {}", id, noun, verb));
      saved_first.push_back(saves.empty() ? "" : saves.back());
      return adminclient::Response{.ok = true};
    };
    OpSave save = [this](const std::string& s) -> Status {
      saves.push_back(s);
      return Ok();
    };
    return opChannel(requests, previous, call, save, now, table, {"edge-replace"});
  }
};

boost::json::object Parsed(const std::string& text) {
  Result<boost::json::value> v = json::Parse(text);
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

}  // namespace opchannel_test

using namespace opchannel_test;

TEST(OpChannel, TheClockDecidesWhatRuns) {
  struct Case {
    std::string name;
    Time not_after;
    std::string error;  // "" runs
  } cases[] = {
      {"at the clock", kNow, "expired"},
      {"a second past", kNow - 1s, "expired"},
      {"just ahead", kNow + 1s, ""},
      {"7500 s ahead", kNow + 7500s, ""},
      {"7501 s ahead", kNow + 7501s, "not_after is more than 2h0m0s ahead"},
  };
  for (const Case& c : cases) {
    Harness h;
    OpRun run = h.Run(File({Req("opr_abcdefgh", c.not_after)}));
    ASSERT_EQ(run.results.results.count("opr_abcdefgh"), 1u) << c.name;
    const opResult& r = run.results.results.at("opr_abcdefgh");
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.ok, c.error.empty()) << c.name;
    EXPECT_EQ(h.calls.size(), c.error.empty() ? 1u : 0u) << c.name;
    // Every result of a run carries the run's clock cut to whole seconds.
    EXPECT_EQ(FormatRFC3339Nano(r.at), "2026-12-16T12:00:00Z") << c.name;
    ASSERT_EQ(run.log.size(), 1u) << c.name;
    EXPECT_EQ(run.log[0], c.error.empty() ? "opr_abcdefgh noop -> ok"
                                          : "opr_abcdefgh noop -> refused: " + c.error)
        << c.name;
  }
}

TEST(OpChannel, TheInFlightResultIsSavedBeforeTheVerbAndNeverSentAgain) {
  Harness h;
  std::string reqs = File({Req("opr_inflight1", kNow + 1h)});
  OpRun first = h.Run(reqs);
  ASSERT_EQ(h.calls, std::vector<std::string>{"opr_inflight1 test noop"});
  // What a run killed during the call would have left behind.
  boost::json::object left = Parsed(h.saved_first.at(0));
  const auto& res = left["results"].as_object()["opr_inflight1"].as_object();
  EXPECT_EQ(res.at("ok"), false);
  EXPECT_EQ(res.at("error"),
            "in flight: the run stopped before the result was saved (the socket's idempotency "
            "key makes a retry safe)");
  EXPECT_EQ(left["done"].as_object()["opr_inflight1"], boost::json::value(At(kNow + 1h)));
  EXPECT_FALSE(res.contains("result"));

  // A later run given that file sends nothing, says nothing and keeps the
  // in-flight result as it was.
  Harness again;
  OpRun second = again.Run(reqs, h.saved_first.at(0), kNow + 10min);
  EXPECT_TRUE(again.calls.empty());
  EXPECT_TRUE(second.log.empty());
  EXPECT_FALSE(second.results.results.at("opr_inflight1").ok);
  EXPECT_EQ(second.results.results.at("opr_inflight1").at,
            first.results.results.at("opr_inflight1").at);
}

TEST(OpChannel, RequestsThatAreSkippedRefusedOrRepeated) {
  Harness h;
  std::string reqs = File({
      Req("opr_other000", kNow + 1h, "noop", "edge"),  // another addressee: no trace
      Req("opr_BAD", kNow + 1h),                       // bad id: a log line
      Req("opr_dupdup00", kNow + 1h),
      Req("opr_dupdup00", kNow + 1h),  // repeated: a log line, not run
      Req("opr_replace1", kNow + 1h, "edge-replace"),
      Req("opr_replace2", kNow + 1h, "edge-replace"),  // once per run
      Req("opr_unknown0", kNow + 1h, "nosuch"),
      Req("opr_failing0", kNow + 1h, "fails"),
  });
  OpRun run = h.Run(reqs);
  EXPECT_EQ(run.log, (std::vector<std::string>{
                         "refused: a request with a bad id",
                         "opr_dupdup00 noop -> ok",
                         "opr_dupdup00 refused: a duplicate id in this document",
                         "opr_replace1 edge-replace -> ok",
                         "opr_replace2 edge-replace -> refused: one edge-replace per run: "
                         "resubmit with a new id",
                         "opr_unknown0 nosuch -> refused: unknown op (allowed: edge-replace, "
                         "fails, noop)",
                         "opr_failing0 fails -> refused: no such org (not_found)",
                     }));
  EXPECT_EQ(h.calls.size(), 2u);
  const auto& results = run.results.results;
  EXPECT_FALSE(results.contains("opr_other000"));
  EXPECT_FALSE(results.contains("opr_BAD"));
  EXPECT_EQ(results.at("opr_dupdup00").secret.at("code"), "s3cret");
  EXPECT_EQ(results.at("opr_failing0").error, "no such org (not_found)");
  EXPECT_TRUE(results.at("opr_failing0").result.empty());
  // The refused second once-per-run request is remembered: the next run
  // does not handle it either, and nothing runs twice.
  EXPECT_TRUE(run.results.done.contains("opr_replace2"));
  Harness next;
  OpRun later = next.Run(reqs, encodeResults(run.results), kNow + 5min);
  EXPECT_TRUE(next.calls.empty());
  EXPECT_EQ(later.log, (std::vector<std::string>{
                           "refused: a request with a bad id",
                           "opr_dupdup00 refused: a duplicate id in this document",
                       }));
}

TEST(OpChannel, TheRealTableNamesEveryOperationWhenOneIsUnknown) {
  OpRun run = opChannel(
      File({Req("opr_unknown1", kNow + 1h, "nope")}), "",
      [](const std::string&, std::string_view, std::string_view, const OpMap&) {
        return Result<adminclient::Response>(Fail("no call expected"));
      },
      nullptr, kNow, opTable(), oncePerRunOps());
  EXPECT_EQ(run.results.results.at("opr_unknown1").error,
            "unknown op (allowed: admin-device-revoke, edge-diag, edge-replace, edge-restart, "
            "home-approval-audit, home-approval-old-clients, home-approval-source, hosted-relay, "
            "infra-code, migrated-org-create, org-abandon, org-create, org-delete, "
            "org-delete-cancel, org-recreate, registry-reserve, selfserve-limit, status, "
            "test-org-create)");
}

// 25 results of earlier runs, one an hour older than the rest, one with
// a secret a day and a second old, and done entries either side of the
// grace time.
std::string Previous() {
  opResults prev;
  for (int i = 0; i < 25; ++i) {
    std::string id = fmt::format("opr_old{:05d}", i);
    // Two runs' worth: ids 0-9 at one time, the rest a minute later.
    Time at = kNow - (i < 10 ? 2h : 1h);
    prev.results[id] = opResult{.op = "noop", .at = std::chrono::floor<std::chrono::seconds>(at)};
  }
  prev.results["opr_old00024"].result = {{"kept", boost::json::value(true)}};
  prev.results["opr_old00024"].secret = {{"code", boost::json::value("gone")}};
  prev.results["opr_old00024"].at = kNow - 24h - 1s;
  prev.results["opr_old00023"].secret = {{"code", boost::json::value("stays")}};
  prev.results["opr_old00023"].at = kNow - 24h;
  prev.done["opr_gone0000"] = kNow - 301s;
  prev.done["opr_kept0000"] = kNow - 300s;
  return encodeResults(prev);
}

TEST(OpChannel, PruningKeepsTheNewestTwentyAndDropsOldSecrets) {
  for (bool readable : {true, false}) {
    Harness h;
    // An unknown member in one request makes the whole file unreadable,
    // and the run still prunes.
    std::string reqs = readable
                           ? File({Req("opr_newest00", kNow + 1h)})
                           : R"({"v":1,"requests":[{"id":"opr_newest00","not_after":")" +
                                 At(kNow + 1h) + R"(","to":"control","op":"noop","note":"x"}]})";
    OpRun run = h.Run(reqs, Previous());
    const auto& results = run.results.results;
    ASSERT_EQ(results.size(), 20u) << readable;
    EXPECT_EQ(results.contains("opr_newest00"), readable);
    if (!readable) {
      EXPECT_EQ(run.log, std::vector<std::string>{
                             "requests unreadable (want {\"v\":1,\"requests\":[...]}): ignored"});
      EXPECT_TRUE(h.calls.empty());
    }
    // Newest first, equal times by id: the new one, the 13 of the later
    // run (ids 10-22; 23 and 24 are a day old), then the earlier run's
    // lowest ids.
    for (int i = 10; i <= 22; ++i)
      EXPECT_TRUE(results.contains(fmt::format("opr_old{:05d}", i))) << i;
    int earlier = readable ? 6 : 7;
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(results.contains(fmt::format("opr_old{:05d}", i)), i < earlier) << i;
    EXPECT_FALSE(results.contains("opr_old00023"));
    EXPECT_FALSE(results.contains("opr_old00024"));
    EXPECT_FALSE(run.results.done.contains("opr_gone0000"));
    EXPECT_TRUE(run.results.done.contains("opr_kept0000"));
  }
}

TEST(OpChannel, ADayOldSecretIsDroppedAndItsResultKept) {
  opResults prev;
  auto add = [&](const std::string& id, Time at) {
    prev.results[id] = opResult{.op = "infra-code",
                                .at = at,
                                .ok = true,
                                .result = {{"org", boost::json::value("acme")}},
                                .secret = {{"code", boost::json::value("c0de")}}};
  };
  add("opr_dayplus1", kNow - 24h - 1s);
  add("opr_dayexact", kNow - 24h);
  add("opr_recent00", kNow - 1h);
  Harness h;
  OpRun run = h.Run("", encodeResults(prev));
  const auto& r = run.results.results;
  EXPECT_TRUE(r.at("opr_dayplus1").secret.empty());
  EXPECT_EQ(r.at("opr_dayplus1").result.at("org"), "acme");
  EXPECT_EQ(r.at("opr_dayexact").secret.at("code"), "c0de");
  // A kept result without a done entry is remembered until its at + 7500 s
  // (and forgotten 300 s after that).
  EXPECT_EQ(run.results.done, (std::map<std::string, Time>{{"opr_recent00", kNow - 1h + 7500s}}));
  std::string text = encodeResults(run.results);
  EXPECT_NE(text.find(R"("opr_dayplus1":{"op":"infra-code","at":"2026-12-15T11:59:59.25Z",)"
                      R"("ok":true,"result":{"org":"acme"}})"),
            std::string::npos)
      << text;
}

TEST(OpChannel, TheFileFormOfAnEmptyRun) {
  Harness h;
  for (std::string prev : {"", "not json", "[1,2]"}) {
    OpRun run = h.Run("  \n", prev);
    EXPECT_EQ(encodeResults(run.results), R"({"v":1,"results":{},"done":{}})") << prev;
    EXPECT_TRUE(run.log.empty());
  }
  OpRun wrong = h.Run(R"({"v":2,"requests":[]})");
  EXPECT_EQ(wrong.log.size(), 1u);
}

// The command: files, exit codes and the log on standard output.
class OpChannelCmd : public testing::CliTest {
 protected:
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  testing::Outcome Opchannel(Words extra) {
    Words w{"opchannel"};
    w.insert(w.end(), extra.begin(), extra.end());
    return testing::Exec(w);
  }
};

TEST_F(OpChannelCmd, UsageAndAnEmptyRun) {
  testing::Outcome o = Opchannel({"--socket", Socket()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "usage: korvel opchannel --requests F --results F --socket S --out F\n");
  EXPECT_EQ(Opchannel({"--nope"}).code, 1);

  // A stale results file readable by others is replaced by one that isn't.
  ASSERT_TRUE(WriteFileDurable(Path("out.json"), "old", 0644));
  ASSERT_TRUE(WriteFileDurable(Path("out.json.tmp"), "stale", 0644));
  ::setenv("KORVEL_ADMIN_SOCKET", Socket().c_str(), 1);
  o = Opchannel({"--requests", Path("absent.json"), "--out", Path("out.json")});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(ReadFile(Path("out.json")).value_or(""), R"({"v":1,"results":{},"done":{}})");
  struct stat st {};
  ASSERT_EQ(::stat(Path("out.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(Path("out.json.tmp")).value_or(""), "stale");
}

// An unreadable request file is one log line; the run still prunes the
// previous results and writes the file, and sends nothing.
TEST_F(OpChannelCmd, AnUnreadableRequestFileStillWritesThePrunedResults) {
  testing::FakeAPI& api =
      API([](const testing::Seen&) { return testing::Reply(R"({"ok":true})"); });
  opResults prev;
  const Time now = std::chrono::floor<std::chrono::seconds>(Now());
  for (int i = 0; i < 25; ++i)
    prev.results[fmt::format("opr_prev{:05d}", i)] =
        opResult{.op = "status", .at = now - std::chrono::minutes(i)};
  prev.results["opr_prev00000"].at = now - 25h;
  ASSERT_TRUE(WriteFileDurable(Path("prev.json"), encodeResults(prev)));
  ASSERT_TRUE(
      WriteFileDurable(Path("reqs.json"),
                       fmt::format(R"({{"v":1,"requests":[{{"id":"opr_unread01","not_after":"{}",)"
                                   R"("to":"control","op":"status","note":"x"}}]}})",
                                   At(Now() + 1h))));
  testing::Outcome o = Opchannel({"--requests", Path("reqs.json"), "--results", Path("prev.json"),
                                  "--socket", Socket(), "--out", Path("out.json")});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "korvel-operator: requests unreadable (want {\"v\":1,\"requests\":[...]}): ignored\n");
  EXPECT_TRUE(api.All().empty());
  boost::json::object written = Parsed(ReadFile(Path("out.json")).value_or(""));
  ASSERT_TRUE(written.contains("results")) << ReadFile(Path("out.json")).value_or("");
  const auto& kept = written["results"].as_object();
  EXPECT_EQ(kept.size(), 20u);
  // The newest twenty: ids 1 to 20; 21 to 24 and the day-old 0 go.
  for (int i = 0; i < 25; ++i)
    EXPECT_EQ(kept.contains(fmt::format("opr_prev{:05d}", i)), i >= 1 && i <= 20) << i;
  EXPECT_FALSE(kept.contains("opr_unread01"));
}

TEST_F(OpChannelCmd, RefusedRequestsExitZeroAndAFailedSaveExitsOne) {
  testing::FakeAPI& api =
      API([](const testing::Seen&) { return testing::Reply(R"({"ok":true})"); });
  Time soon = Now() + 1h;
  ASSERT_TRUE(WriteFileDurable(
      Path("reqs.json"),
      File({Req("opr_refused1", soon, "org-create"), Req("opr_refused2", soon, "status")}) + "\n"));
  // The second carries an argument status does not take.
  std::string reqs = *ReadFile(Path("reqs.json"));
  reqs.replace(reqs.rfind("}]}"), 3, R"(,"args":{"x":1}}]})");
  ASSERT_TRUE(WriteFileDurable(Path("reqs.json"), reqs));
  testing::Outcome o =
      Opchannel({"--requests", Path("reqs.json"), "--results", Path("missing.json"), "--socket",
                 Socket(), "--out", Path("out.json")});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "korvel-operator: opr_refused1 org-create -> refused: args: handle\n"
            "korvel-operator: opr_refused2 status -> refused: args: json: unknown field \"x\"\n");
  EXPECT_TRUE(api.All().empty());

  // Saving into a folder that isn't there fails every save: exit 1.
  o = Opchannel(
      {"--requests", Path("reqs.json"), "--socket", Socket(), "--out", Path("nodir/out.json")});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("korvel opchannel: ")) << o.err;
  EXPECT_NE(o.err.find("nodir"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("opr_refused1 org-create -> refused"), std::string::npos) << o.out;
}

}  // namespace korvel::cli
