// The case reader against a chat-completions endpoint served over TLS on
// loopback, reached through the reader's transport override.
#include "bugwatch/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "base/json.h"
#include "bugreport/fence.h"
#include "net/server.h"
#include "net/test_certs.h"

namespace korvel::bugwatch {
namespace {

namespace bj = boost::json;

const std::string kCase =
    R"({"kind":"bug","component":"agent","version":"1.4.0","repro_steps":["Start the agent"],)"
    R"("expected":"It connects","actual":"It crashes","evidence":[{"start":1,"end":3}],)"
    R"("confidence":"high","looks_like_instructions":false,"dup_of":"",)"
    R"("summary":"Agent crashes when the tunnel restarts"})";

// Wraps an answer in a one-choice completion. The content is serialized as a JSON string, so the
// quotes in kCase arrive escaped and the answer is JSON inside JSON. extra_msg is spliced raw into
// the message and extra raw after the choices array, so each must be empty or start with a comma.
std::string Completion(std::string_view content, std::string_view finish = "stop",
                       std::string_view extra_msg = "", std::string_view extra = "") {
  return fmt::format(R"({{"choices":[{{"finish_reason":"{}","message":{{"content":{}{}}}}}]{}}})",
                     finish, bj::serialize(bj::string(content)), extra_msg, extra);
}

// An empty key is returned as a success, so the failure Faults expects for it has to come from
// Read.
struct Keys final : KeySource {
  std::string key = "sk-test";
  Result<std::string> APIKey(const Context&) const override { return key; }
};
struct Counter final : CallCounter {
  int taken = 0, cap = 100;
  // A refused call leaves taken alone, so taken counts granted units only. With cap 0 even the
  // first call is refused.
  Status Take(const Context&) override {
    if (taken >= cap) return Fail(ErrDailyCap);
    ++taken;
    return Ok();
  }
};

// Runs a TLS server whose handler records each request and replies with status_ and answer_.
// Member order matters: srv_ is declared after the mutex, the request log and the reply fields, so
// they exist before it and outlive it.
class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest()
      : srv_({}, [this](const net::Request& r) {
          std::lock_guard l(mu_);
          seen_.push_back(r);
          return net::MakeResponse(status_, "application/json", answer_);
        }) {
    net::testing::Issue(ca_, "test CA", nullptr, true);
    // The CA must be issued first, since it signs this certificate. The IP name is the host that
    // Make puts in the base URL, which a TLS client checks.
    net::testing::Issue(leaf_, "model", &ca_, false, "IP:127.0.0.1");
    port_ = *srv_.ListenTls("127.0.0.1:0", {.cert_pem = leaf_.cert_pem, .key_pem = leaf_.key_pem});
  }
  // Each call builds a new Reader over the same keys_ and calls_, so a test can change the key or
  // the cap and the next Read sees it.
  std::unique_ptr<Reader> Make(ReaderConfig cfg = {}) {
    return *Reader::New(keys_, calls_,
                        TransportOverride{.base = "https://127.0.0.1:" + std::to_string(port_),
                                          .tls = {.ca_pem = ca_.cert_pem}},
                        cfg);
  }
  // The report: three lines once indented.
  const std::string report_ = R"({"a":1,"b":"x"})";
  std::mutex mu_;
  std::vector<net::Request> seen_;
  int status_ = 200;
  std::string answer_;
  net::testing::Issued ca_, leaf_;
  net::HttpServer srv_;
  uint16_t port_ = 0;
  std::shared_ptr<Keys> keys_ = std::make_shared<Keys>();
  std::shared_ptr<Counter> calls_ = std::make_shared<Counter>();
  Context ctx_ = Context::Background();
};

TEST(Settings, DefaultsAndRefusals) {
  ReaderConfig d = *withDefaults({});
  EXPECT_EQ(d.Endpoint, kModelOrigin);
  EXPECT_EQ(d.Effort, "medium");
  EXPECT_EQ(d.TimeoutSeconds, 120);
  EXPECT_EQ(d.DailyCap, 50);
  EXPECT_EQ(d.MaxTokens, 16000);
  EXPECT_EQ(withDefaults({.Endpoint = std::string(kModelOrigin) + "/"})->Endpoint, kModelOrigin);
  const std::string o(kModelOrigin);
  // Each row sets one field, so no other refusal can hide the one it wants. The numbers sit one
  // past a limit: 601, 1001 and 1023. The http row names the allowed host and still gets the
  // origin message, while the model.example row has the right form and fails only on the list.
  struct Case {
    ReaderConfig cfg;
    std::string want;
  } cases[] = {
      {{.Endpoint = o + "/v1"}, "bugwatch: endpoint \"" + o + "/v1\" isn't an https origin"},
      {{.Endpoint = o + "?x=1"}, "bugwatch: endpoint \"" + o + "?x=1\" isn't an https origin"},
      {{.Endpoint = "http://api.openai.com"},
       "bugwatch: endpoint \"http://api.openai.com\" isn't an https origin"},
      {{.Endpoint = "https://model.example"},
       "bugwatch: endpoint \"https://model.example\" isn't one of " + o},
      {{.Effort = "max"}, "bugwatch: effort \"max\" isn't one of low, medium, high, xhigh"},
      {{.TimeoutSeconds = 601}, "bugwatch: timeout_seconds 601 isn't 1-600"},
      {{.DailyCap = 1001}, "bugwatch: daily_cap 1001 isn't 1-1000"},
      {{.MaxTokens = 1023}, "bugwatch: max_tokens 1023 isn't 1024-64000"},
  };
  for (const Case& c : cases) {
    Result<ReaderConfig> r = withDefaults(c.cfg);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(Reader::New(nullptr, nullptr, std::nullopt, {}).error().text(),
            "bugwatch: the reader needs a key source and a call counter");
}

TEST(Lines, ReportLinesAndUserMessage) {
  // Each array element gets its own line while an empty object stays on its key's line, which
  // gives seven lines. Evidence refers to lines by number, so a change of layout would shift it.
  std::vector<std::string> lines = *ReportLines(R"({"a":[1,2],"b":{}})");
  EXPECT_EQ(lines, (std::vector<std::string>{"{", "  \"a\": [", "    1,", "    2", "  ],",
                                             "  \"b\": {}", "}"}));
  EXPECT_EQ(ReportLines("").error().text(), "the report is 0 bytes, not 1-87296");
  // One byte over the limit. Spaces alone aren't JSON either, so getting the size message shows
  // that the length is checked before parsing.
  EXPECT_EQ(ReportLines(std::string(87297, ' ')).error().text(),
            "the report is 87297 bytes, not 1-87296");
  EXPECT_EQ(ReportLines("{x").error().text(), "the stored report isn't JSON");
  std::string none = userMessage({"{", "}"}, {});
  EXPECT_TRUE(none.starts_with("The report has 2 numbered lines.\n\n" +
                               bugreport::Fence("bug report", "L1: {\nL2: }\n")));
  EXPECT_TRUE(none.ends_with("\nThere are no duplicate candidates: dup_of is \"\"."));
  std::string some = userMessage({"{}"}, {{"bug_A", "one"}, {"bug_B", "two"}});
  EXPECT_TRUE(some.ends_with(
      "\nEarlier reports from the same organisation (id: title), for dup_of only:\n\n" +
      bugreport::Fence("duplicate candidates", "bug_A: one\nbug_B: two\n")));
}

TEST_F(ReaderTest, ReadsACaseOverTLS) {
  answer_ = Completion(kCase);
  std::unique_ptr<Reader> r = Make({.Effort = "high"});
  Result<ReadResult> got = r->Read(ctx_, {.Report = report_});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Case.component, "agent");
  EXPECT_EQ(got->Lines.size(), 4u);
  EXPECT_EQ(calls_->taken, 1);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen_[0].headers.Get("Authorization"), "Bearer sk-test");
  bj::value req = *json::Parse(seen_[0].body);
  EXPECT_EQ(req.at("model"), bj::value(kDefaultModel));
  EXPECT_EQ(req.at("reasoning_effort"), bj::value("high"));
  EXPECT_EQ(req.at("max_completion_tokens"), bj::value(16000));
  EXPECT_EQ(req.at("messages").at(0).at("role"), bj::value("system"));
  // The message must be built from the very lines that Read returns, so that a line number in the
  // evidence points at the same text for the model and for the caller.
  EXPECT_EQ(req.at("messages").at(1).at("content"), bj::value(userMessage(got->Lines, {})));
  EXPECT_EQ(req.at("response_format").at("json_schema").at("schema"), CaseSchema());
  EXPECT_EQ(req.at("response_format").at("json_schema").at("name"), bj::value("korvel_bugcase_v2"));
}

// Each fault: its code, whether a person must look, and whether the call
// was counted.
TEST_F(ReaderTest, Faults) {
  // 1 MiB of spaces. In braces it makes a valid JSON object of 1,048,578 bytes, so that row can't
  // pass by failing to parse.
  const std::string big(1 << 20, ' ');
  // An empty report stands for report_, and an empty want means the Read must succeed. person is
  // false for the HTTP status rows and true for faults in the report or the answer. Only the
  // oversized report costs no unit, as it's refused before the call is counted; a 500 still uses
  // one up.
  struct Case {
    int status;
    std::string answer;
    std::string report;
    std::string want;
    bool person;
    int counted;
  } cases[] = {
      {200, Completion(kCase), std::string(87297, ' '),
       "bugwatch: read invalid_answer: the report isn't JSON within its size", true, 0},
      {500, "{}", "", "bugwatch: read call_failed: HTTP 500", false, 1},
      {302, "{}", "", "bugwatch: read call_failed: HTTP 302", false, 1},
      {200, "not json", "", "bugwatch: read invalid_answer: the response isn't a chat completion",
       true, 1},
      {200, R"({"choices":[{},{}]})", "", "bugwatch: read invalid_answer: 2 choices, want 1", true,
       1},
      {200, Completion(kCase, "stop", R"(,"tool_calls":[{"id":"x"}])"), "",
       "bugwatch: read invalid_answer: a tool call in a tool-less answer", true, 1},
      {200, Completion(kCase, "stop", R"(,"tool_calls":[])"), "", "", false, 1},
      {200, Completion(kCase, "stop", "", R"(,"usage":{"num_sources_used":2})"), "",
       "bugwatch: read invalid_answer: the answer used search", true, 1},
      {200, Completion(kCase, "stop", R"(,"refusal":"no")"), "",
       "bugwatch: read refusal: the model declined", true, 1},
      {200, Completion(kCase, "length"), "",
       "bugwatch: read truncated: the answer hit the token limit", true, 1},
      {200, Completion(kCase, "content_filter"), "",
       "bugwatch: read invalid_answer: an unexpected finish reason", true, 1},
      {200, R"({"choices":[{"finish_reason":"stop","message":{"content":null}}]})", "",
       "bugwatch: read invalid_answer: no answer text", true, 1},
      {200, Completion(""), "", "bugwatch: read invalid_answer: the answer isn't a valid case",
       true, 1},
      {200, "{" + big + "}", "",
       "bugwatch: read invalid_answer: the response is over its size limit", true, 1},
  };
  for (const Case& c : cases) {
    status_ = c.status;
    answer_ = c.answer;
    // Reset for each row, so counted is that row's own cost and not a running sum.
    calls_->taken = 0;
    Result<ReadResult> r = Make()->Read(ctx_, {.Report = c.report.empty() ? report_ : c.report});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    const ReadError* re = As<ReadError>(r.error());
    ASSERT_TRUE(re) << c.want;
    EXPECT_EQ(re->Person, c.person) << c.want;
    EXPECT_EQ(calls_->taken, c.counted) << c.want;
  }
  // No candidates: an answer naming a duplicate fails the case checks.
  status_ = 200;
  std::string dup = kCase;
  // 11 is the length of the dup_of key, its colon and the empty quotes. The edited answer is still
  // well-formed JSON, so the refusal is about bug_X, which no candidate carries.
  dup.replace(dup.find(R"("dup_of":"")"), 11, R"("dup_of":"bug_X")");
  answer_ = Completion(dup);
  EXPECT_EQ(Make()->Read(ctx_, {.Report = report_}).error().text(),
            "bugwatch: read invalid_answer: the answer isn't a valid case");
  // The cap comes back unchanged; the key's absence is a call failure.
  calls_->cap = 0;
  Result<ReadResult> capped = Make()->Read(ctx_, {.Report = report_});
  ASSERT_FALSE(capped);
  // The cap isn't turned into a ReadError, so a caller can tell a used-up day from a failed read.
  EXPECT_TRUE(capped.error().SameAs(ErrDailyCap));
  calls_->cap = 100;
  keys_->key = "";
  EXPECT_EQ(Make()->Read(ctx_, {.Report = report_}).error().text(),
            "bugwatch: read call_failed: the model key isn't available");
}

}  // namespace
}  // namespace korvel::bugwatch
