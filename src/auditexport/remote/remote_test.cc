/*
 * Runs the export and verification calls against an admin API served in the same process, so
 * requests and answers take a real HTTP path over loopback. A test fills the in-test control with
 * a generated chain, sets hooks that make it fail, refuse or answer another span, and then
 * compares both the result and the calls that were recorded. The rows and hooks have no lock, so
 * they must be set while no request is running; the call list and page count are guarded by a
 * mutex.
 */
#include "auditexport/remote/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "auditexport/test_chain.h"
#include "base/file.h"
#include "net/server.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"

namespace korvel::auditexport {
namespace remote_test {

using adminclient::Args;
using adminclient::Int;
using adminclient::Response;
using adminclient::Str;

// One verb call the in-test control saw.
struct Call {
  std::string verb;  // "audit export", "audit span"
  Args args;
};

// An admin API on loopback holding one org's chain. It answers pages of
// the limit asked for, fails to answer (HTTP 502, no answer record) where
// `unreachable` says so, refuses where `refuse` is set, and answers the
// span of all its rows unless `span` is given.
class Control {
 public:
  std::vector<Row> rows;
  // The page argument is the number of export pages answered so far: 0 for the first page and for
  // its retries, since a failed attempt doesn't raise it. The hook is asked for span calls too, so
  // it must look at the verb if it means only one of them.
  std::function<bool(const Call&, int page)> unreachable = [](const Call&, int) { return false; };
  std::string refuse;
  std::optional<Span> span;

  // Port 0 lets the system pick a free port, so tests running side by side don't collide. A failed
  // listen becomes port 0, which the expectation below reports.
  Control() : server_(net::ServerOptions{}, [this](const net::Request& r) { return handle(r); }) {
    port_ = server_.ListenTcp("127.0.0.1:0").value_or(0);
    EXPECT_NE(port_, 0);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the client says of the 502 it gets where it can't reach control.
  std::string Unanswered() const {
    // Tests compare the whole error text with this, so it must match the client's wording to the
    // letter.
    return "control didn't answer behind " + URL() +
           " (HTTP 502): the front there answered for it (is korvel control running behind it?)";
  }

  // A client of this control with a device key of its own.
  adminclient::Client Client() const {
    // A fixed seed gives the same device key on every run.
    std::array<uint8_t, 32> seed{};
    seed[0] = 7;
    adminclient::Client c;
    c.BaseURL = URL();
    c.Key = protocol::NewEd25519Signer(protocol::Ed25519KeyFromSeed(seed));
    c.Aud = "ctl_1";
    c.Org = "org_a";
    return c;
  }

  std::vector<Call> Calls() {
    // The list is copied under the lock, so a test can walk its copy while the server's handler
    // adds calls.
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<int64_t> Limits() {
    // Limits of every export attempt in order, including those answered with 502 or a refusal;
    // span calls are skipped.
    std::vector<int64_t> out;
    for (const Call& c : Calls())
      if (c.verb == "audit export") out.push_back(Int(c.args, "limit"));
    return out;
  }

  static Span SpanOf(const std::vector<Row>& rows) {
    // With no rows, only the org and a row count of 0 are set. Otherwise the first row is the
    // single checkpoint, and a test file meant to match must carry the same one.
    Span s{.org_id = "org_a", .rows = std::ssize(rows)};
    if (!rows.empty()) {
      s.first_id = rows.front().id;
      s.last_id = rows.back().id;
      s.first_prev_hash = rows.front().prev_hash;
      s.last_hash = rows.back().hash;
      s.checkpoints = {{.id = rows.front().id, .hash = rows.front().hash}};
    }
    return s;
  }

 private:
  static net::Response answer(const Response& r) {
    return net::MakeResponse(200, "application/json", json::Marshal(r) + "\n");
  }

  net::Response handle(const net::Request& r) {
    Call call;
    // A body that can't be parsed leaves the verb empty, and the call is still recorded, so it
    // shows up when a test compares calls.
    Result<protocol::Envelope> env = protocol::ParseEnvelope(r.body, 1 << 20);
    if (env)
      if (Result<Bytes> body = env->Body()) {
        Args members;
        if (json::Unmarshal(AsText(*body), &members)) {
          call.verb = Str(members, "verb");
          if (members.contains("args")) (void)json::Unmarshal(members.at("args").text, &call.args);
        }
      }
    int page = 0;
    {
      std::lock_guard lock(mu_);
      // Recorded before any hook decides the answer, so failed and refused attempts count as calls
      // too. The page count is read under the same lock, before this call can raise it.
      calls_.push_back(call);
      page = pages_;
    }
    // Unreachable is tested before refuse, and both before the verb, so either one overrides the
    // rows and the span.
    if (unreachable(call, page)) return net::MakeResponse(502, "text/plain", "bad gateway");
    // A refusal travels as HTTP 200 with an answer record that holds an error, unlike the 502
    // above, which has no record.
    if (!refuse.empty()) return answer({.error = refuse, .code = "forbidden"});
    // The span covers all rows whatever window was asked for; the pages below ignore since and
    // until as well.
    if (call.verb == "audit span")
      return answer({.ok = true, .result = {json::Marshal(span.value_or(SpanOf(rows)))}});
    {
      std::lock_guard lock(mu_);
      // Only export calls that get a page reach this count, so a hook testing for page 2 hits the
      // third page and each retry of it.
      pages_++;
    }
    const int64_t after = Int(call.args, "after"), limit = Int(call.args, "limit");
    Page p{.org_id = "org_a", .retention = std::string(kRetention)};
    // Rows are in rising id order, so the first ones above after are the next page.
    for (const Row& row : rows)
      if (row.id > after && std::ssize(p.rows) < limit) p.rows.push_back(row);
    // A full page names its last id as next, and a shorter one leaves next unset. With 120 rows
    // and a limit of 50 the pages hold 50, 50 and 20 rows, and only the first two set next.
    if (std::ssize(p.rows) == limit) p.next = p.rows.back().id;
    return answer({.ok = true, .result = {json::Marshal(p)}});
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  int pages_ = 0;  // pages answered
  // Declared after the hooks, the mutex and the counters its handler uses, so it is destroyed
  // before them.
  net::HttpServer server_;
  uint16_t port_ = 0;
};

Context ctx() { return Context::Background(); }
Time At(std::string_view s) { return ParseRFC3339(s).value(); }
std::function<Time()> Clock() {
  // The fraction is there to show the cut to whole seconds: 21:20:00.7 becomes 21:20:00, and one
  // second more gives the end 21:20:01.
  return [] { return At("2026-03-01T21:20:00.7Z"); };
}

// A fresh folder for export files, removed with the test.
struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = ::testing::TempDir() + "auditexport-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the template must be a writable
    // string.
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
    EXPECT_FALSE(path.empty());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string File(std::string_view name) const { return path + "/" + std::string(name); }
};

std::string ToString(Result<Manifest>& m) { return m ? "ok" : m.error().text(); }

// A case's error that stands for the control's own Unanswered().
constexpr std::string_view kUnanswered = "(control didn't answer)";

TEST(AuditExportRemote, PageSizesHalveOnFailuresToReachControlOnly) {
  struct Case {
    std::string name;
    std::function<bool(const Call&, int)> unreachable;
    std::string refuse;
    std::vector<int64_t> limits;
    std::string error;  // empty: the export succeeds
  };
  // Halving uses integer division: 200, 100, 50, 25, 12, 6. At 12 a smaller page is still tried
  // because 12 isn't below kSmallestHalved (10); at 6 the export gives up. A refusal ends it after
  // one call. In the last case all 120 rows fit in the first page, yet the export fails because
  // the span can't be had.
  std::vector<Case> cases = {
      {"answers at 50 and keeps 50",
       [](const Call& c, int) { return c.verb == "audit export" && Int(c.args, "limit") > 50; },
       "",
       {200, 100, 50, 50, 50},
       ""},
      {"never reached",
       [](const Call&, int) { return true; },
       "",
       {200, 100, 50, 25, 12, 6},
       std::string(kUnanswered)},
      {"refused",
       nullptr,
       "you may not read this org's audit",
       {200},
       "audit export: you may not read this org's audit"},
      {"the span unreachable",
       [](const Call& c, int) { return c.verb == "audit span"; },
       "",
       {200},
       std::string(kUnanswered)},
  };
  for (const Case& tc : cases) {
    Control control;
    control.rows = testing::Chain("org_a", 1, 120);
    // A null hook in the table means the default stays. Assigning it would make the handler's call
    // throw.
    if (tc.unreachable) control.unreachable = tc.unreachable;
    control.refuse = tc.refuse;
    adminclient::Client c = control.Client();
    std::string file;
    Result<Manifest> m = exportAudit(
        ctx(), c, "", "", "2026-03-02T00:00:00Z",
        [&](std::string_view b) -> Status {
          file += b;
          return Ok();
        },
        Clock());
    EXPECT_EQ(control.Limits(), tc.limits) << tc.name;
    if (tc.error.empty()) {
      ASSERT_TRUE(m) << tc.name << ": " << ToString(m);
      EXPECT_EQ(m->rows, 120);
      // The file is read back on its own, and the manifest in its last line must equal the one
      // exportAudit returned.
      Result<Manifest> v = Verify(file);
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, *m);
      continue;
    }
    ASSERT_FALSE(m) << tc.name;
    // The real text holds a port known only at run time, so the table carries a marker that is
    // replaced here.
    EXPECT_EQ(m.error().text(), tc.error == kUnanswered ? control.Unanswered() : tc.error)
        << tc.name;
    EXPECT_EQ(IsRefused(m.error()), !tc.refuse.empty()) << tc.name;
  }
}

TEST(AuditExportRemote, AWindowWithoutAnEndEndsAfterTheCurrentSecond) {
  Control control;
  control.rows = testing::Chain("org_a", 1, 3);
  adminclient::Client c = control.Client();
  Result<Manifest> m = exportAudit(
      ctx(), c, "acme", "", "", [](std::string_view) { return Ok(); }, Clock());
  ASSERT_TRUE(m) << ToString(m);
  EXPECT_EQ(m->until, "2026-03-01T21:20:01Z");
  EXPECT_EQ(m->since, "");
  std::vector<Call> calls = control.Calls();
  // Three rows fit in the first page, so one export call and one span call are all that is needed;
  // both carry the same until.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].verb, "audit export");
  EXPECT_EQ(
      calls[0].args,
      adminclient::ArgsOf({{"org", "acme"}, {"until", "2026-03-01T21:20:01Z"}, {"limit", 200}}))
      << "no since and no after 0";
  EXPECT_EQ(calls[1].verb, "audit span");
  EXPECT_EQ(calls[1].args,
            adminclient::ArgsOf({{"org", "acme"}, {"until", "2026-03-01T21:20:01Z"}}));
  // A time already on a whole second still moves on by one: the end is exclusive, so rows of the
  // current second would otherwise fall outside the window.
  EXPECT_EQ(exportUntil(At("2026-03-01T21:20:00Z")), "2026-03-01T21:20:01Z");
}

TEST(AuditExportRemote, TheFileIsNewAndStaysOnlyWhenWhole) {
  Folder dir;
  const std::vector<Row> rows = testing::Chain("org_a", 1, 30);
  struct Case {
    std::string name;
    std::function<bool(const Call&, int)> unreachable;
    std::optional<Span> span;
    std::string error;
  };
  // A span that differs from the file in its last hash alone, so the comparisons before that one
  // pass and the error names it.
  Span other = Control::SpanOf(rows);
  other.last_hash = rows[28].hash;
  std::vector<Case> cases = {
      {"whole", nullptr, std::nullopt, ""},
      {"the third page never comes",
       [](const Call& c, int page) { return c.verb == "audit export" && page == 2; }, std::nullopt,
       std::string(kUnanswered)},
      {"control's chain ends elsewhere", nullptr, other,
       "the rows exported don't match control's chain: audit export: last hash: the file has " +
           rows[29].hash + ", control's chain " + rows[28].hash},
  };
  for (const Case& tc : cases) {
    Control control;
    control.rows = rows;
    if (tc.unreachable) control.unreachable = tc.unreachable;
    control.span = tc.span;
    adminclient::Client c = control.Client();
    const std::string path = dir.File(tc.name);
    int kept = 0;
    // Sizes above 12 never reach control, so the 30 rows come in pages of
    // 12, 12 and 6.
    std::function<bool(const Call&, int)> base = control.unreachable;
    // The earlier hook is captured by value because this lambda replaces it; calling
    // control.unreachable from inside would recurse without end.
    control.unreachable = [&, base](const Call& call, int page) {
      if (call.verb == "audit export" && Int(call.args, "limit") > 12) return true;
      return base(call, page);
    };
    Result<Manifest> m = exportToFile(
        ctx(), c, [&] { kept++; }, "", "", "2026-03-02T00:00:00Z", path, Clock());
    // Exactly once, whether the export succeeded or failed.
    EXPECT_EQ(kept, 1) << tc.name;
    if (tc.error.empty()) {
      ASSERT_TRUE(m) << ToString(m);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask drops the file type bits, leaving the permissions.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      Result<std::string> text = ReadFile(path);
      ASSERT_TRUE(text);
      EXPECT_TRUE(Verify(*text));
      continue;
    }
    ASSERT_FALSE(m) << tc.name;
    EXPECT_EQ(m.error().text(), tc.error == kUnanswered ? control.Unanswered() : tc.error)
        << tc.name;
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << tc.name << ": the partial file is removed";
  }

  // An existing file is never overwritten, and the profile is still kept.
  const std::string there = dir.File("there");
  ASSERT_TRUE(WriteFileDurable(there, "mine\n"));
  Control control;
  control.rows = rows;
  adminclient::Client c = control.Client();
  int kept = 0;
  Result<Manifest> m = exportToFile(
      ctx(), c, [&] { kept++; }, "", "", "", there, Clock());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "open " + there + ": file exists");
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(ReadFile(there).value_or(""), "mine\n");
  EXPECT_TRUE(control.Calls().empty()) << "nothing is fetched for a file that can't be made";
}

TEST(AuditExportRemote, VerifyAFileAloneOrAgainstControl) {
  Folder dir;
  const std::vector<Row> rows = testing::Chain("org_a", 1, 4);
  const std::string path = dir.File("export.jsonl");
  ASSERT_TRUE(
      WriteFileDurable(path, testing::FileOf("org_a", rows, Control::SpanOf(rows).checkpoints, "",
                                             "2026-03-02T00:00:00Z")));

  Result<Verification> v = verifyAuditFile(ctx(), nullptr, path);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, (Verification{.checked = "an unbroken run; not checked against control",
                              .until = "2026-03-02T00:00:00Z",
                              .rows = 4,
                              .org_id = "org_a",
                              .first_prev_hash = "",
                              .last_hash = rows[3].hash,
                              .checkpoints = 1,
                              .retention = "Audit is kept 365 days, then deleted automatically."}));

  Control control;
  control.rows = rows;
  adminclient::Client c = control.Client();
  v = verifyAuditFile(ctx(), &c, path);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->checked,
            "against control's chain: complete for [the oldest row kept, 2026-03-02T00:00:00Z)");
  // The check without a client made no call, and the one with a client asks only for the span,
  // never for rows.
  ASSERT_EQ(control.Calls().size(), 1u);
  EXPECT_EQ(control.Calls()[0].verb, "audit span");
  EXPECT_EQ(control.Calls()[0].args,
            adminclient::ArgsOf({{"org", "org_a"}, {"until", "2026-03-02T00:00:00Z"}}));

  // Faults: only a file that can't be read is a file fault.
  control.span = Control::SpanOf({rows[0], rows[1], rows[2]});
  Result<Verification> differs = verifyAuditFile(ctx(), &c, path);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().text(), "audit export: rows: the file has 4, control's chain 3");
  EXPECT_FALSE(IsFileFault(differs.error()));
  // The shorter span is still set, but control tests refuse first, so the refusal is what comes
  // back.
  control.refuse = "this org's audit is gone";
  Result<Verification> refused = verifyAuditFile(ctx(), &c, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "audit span: this org's audit is gone");
  EXPECT_TRUE(IsRefused(refused.error()));

  const std::string missing = dir.File("missing.jsonl");
  Result<Verification> gone = verifyAuditFile(ctx(), nullptr, missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(IsFileFault(gone.error()));

  std::string text = ReadFile(path).value_or("");
  // Ids start at 1 and actors at usr_0, so usr_2 is the actor of row 3. Its stored hashes stay as
  // they were: the link to row 2 still holds, and only the recomputed hash shows the change.
  text.replace(text.find("user:usr_2"), 10, "user:usr_3");
  ASSERT_TRUE(WriteFileDurable(path, text));
  Result<Verification> altered = verifyAuditFile(ctx(), nullptr, path);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().text(), "audit export: row 3 was altered");
  EXPECT_FALSE(IsFileFault(altered.error()));
}

TEST(AuditExportRemote, ArgumentsLeaveOutEmptyValues) {
  EXPECT_EQ(auditArgs("", {{"since", ""}, {"until", "u"}, {"after", 0}, {"limit", 6}}),
            adminclient::ArgsOf({{"until", "u"}, {"limit", 6}}));
  // A boolean false is sent; only empty texts and integers equal to 0 are left out.
  EXPECT_EQ(auditArgs("org_a", {{"flag", false}}),
            adminclient::ArgsOf({{"org", "org_a"}, {"flag", false}}));
}

}  // namespace remote_test
}  // namespace korvel::auditexport
