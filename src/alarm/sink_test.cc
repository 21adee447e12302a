/*
 * Checks the parsing helpers directly and the sender against a real HTTP server on the loopback
 * address. Endpoint records posts and decides how they are answered, Lines collects what the sink
 * logs, and Remote joins the two to a sink with a fixed clock and short back-off waits. The sender
 * tests declare the endpoint, then the lines, then the sink: destruction runs in reverse, so the
 * sink stops its thread while the objects that thread uses still exist.
 */
#include "alarm/sink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/http.h"
#include "net/server.h"

namespace korvel::alarm {
namespace sink_test {

// The accepted cases cover trimming, a repeated key where the later one wins, and a piece without
// "=" beside a value that contains one. The refused ones lack the key, use another scheme, write
// the key name in lower case, or lack the endpoint.
TEST(AlarmParseConn, KeyAndEndpointOrTheRefusal) {
  struct Case {
    std::string conn;
    std::string ikey, ingest;  // empty ikey: refused
  } cases[] = {
      {"  InstrumentationKey = k1 ; IngestionEndpoint= https://in.example/ ;ApplicationId=x ", "k1",
       "https://in.example"},
      {"InstrumentationKey=old;InstrumentationKey=new;IngestionEndpoint=http://h:8080", "new",
       "http://h:8080"},
      {"junk;InstrumentationKey=k;IngestionEndpoint=https://a=b/", "k", "https://a=b"},
      {"IngestionEndpoint=https://in.example/", "", ""},
      {"InstrumentationKey=k;IngestionEndpoint=ftp://in.example", "", ""},
      {"instrumentationkey=k;IngestionEndpoint=https://in.example", "", ""},
      {"InstrumentationKey=k", "", ""},
  };
  for (const Case& c : cases) {
    Result<ConnInfo> got = ParseConn(c.conn);
    if (c.ikey.empty()) {
      // An ASSERT leaves the test on failure, so error() below isn't reached on a result that
      // holds a value.
      ASSERT_FALSE(got) << c.conn;
      EXPECT_TRUE(Is(got.error(), kErrBadConn));
      EXPECT_EQ(got.error().text(),
                "alarm: the connection string needs InstrumentationKey and an http(s) "
                "IngestionEndpoint");
      continue;
    }
    ASSERT_TRUE(got) << c.conn << ": " << got.error().text();
    EXPECT_EQ(got->ikey, c.ikey) << c.conn;
    EXPECT_EQ(got->ingest, c.ingest) << c.conn;
  }
}

TEST(AlarmKindName, LowerCaseWithRunsReplaced) {
  struct Case {
    std::string kind, want;
  } cases[] = {
      {"Job Missed/Run", "job_missed_run"},
      {"audit-lock.stuck_1", "audit-lock.stuck_1"},
      {"a  //  b", "a_b"},
      {"", "unknown"},
      {"é", "_"},
  };
  // The "é" case is two bytes in UTF-8. Neither byte is kept, and the run of two becomes a single
  // "_".
  for (const Case& c : cases) EXPECT_EQ(kindName(c.kind), c.want) << c.kind;
}

TEST(AlarmNew, EmptyIsLogOnlyAndAStringIsChecked) {
  Result<std::shared_ptr<Sink>> s = New("");
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->Remote());
  Result<std::shared_ptr<Sink>> bad = New("InstrumentationKey=k");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrBadConn));
  // The host needn't exist: this sink isn't started, so nothing is posted to it.
  Result<std::shared_ptr<Sink>> good = New("InstrumentationKey=k;IngestionEndpoint=https://x");
  ASSERT_TRUE(good);
  EXPECT_TRUE((*good)->Remote());
}

TEST(AlarmLogOnlySink, LogsAlarmsClearsNoticesAndEventsButNoHeartbeats) {
  Result<std::shared_ptr<Sink>> s = New("");
  ASSERT_TRUE(s);
  // No lock is needed here, as a log-only sink has no sender thread and logs on the caller's.
  std::vector<std::string> lines;
  (*s)->Logf = [&](std::string_view l) { lines.emplace_back(l); };
  Context ctx = Context::Background();
  (*s)->Alert(ctx, "org_1", "Job Missed/Run", "no run since 02:00");
  (*s)->Clear(ctx, "", "audit-lock", "released");
  (*s)->Notice(ctx, "org_2", "admin-change", "x");
  (*s)->Event("custom", {{"b", "2"}, {"a", "1"}});
  (*s)->Beat("scheduler", {{"n", "1"}});
  // Properties come out in key order, kind, msg, org, whatever order they were given in. The Beat
  // call leaves no line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "korvel.alarm.control.job_missed_run map[kind:Job Missed/Run msg:no run "
                       "since 02:00 org:org_1]",
                       "korvel.clear.control.audit-lock map[kind:audit-lock msg:released org:]",
                       "korvel.notice.control.admin-change map[kind:admin-change msg:x org:org_2]",
                       "custom map[a:1 b:2]",
                   }));
  EXPECT_EQ((*s)->Dropped(), 0);
}

// The telemetry endpoint: records each post and answers with the status
// of the moment; while stalled, holds the request until released.
class Endpoint {
 public:
  Endpoint()
      : srv_({}, [this](const net::Request& r) {
          std::unique_lock l(mu_);
          // The request is recorded before the stall, so Posts can report it while its sender
          // still waits for the answer. The wait releases mu_, which lets Posts and Release in.
          posts_.push_back(r);
          cv_.notify_all();
          cv_.wait(l, [this] { return !stall_; });
          return net::MakeResponse(status_, "application/json", "{}");
        }) {
    // Port 0 lets the system pick a free port, so the test doesn't depend on a fixed one.
    Result<uint16_t> port = srv_.ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(port) << port.error().text();
    // The trailing "/" is deliberate input for ParseConn, which removes it before the sink adds
    // its own path.
    url_ = fmt::format("http://127.0.0.1:{}/", port.value_or(0));
  }
  ~Endpoint() {
    // A handler held by a stall can't return, so it is let go before the server closes.
    Release();
    srv_.Close();
  }
  std::string Conn() const { return "InstrumentationKey=ik-1;IngestionEndpoint=" + url_; }
  void Answer(int status) {
    std::lock_guard l(mu_);
    status_ = status;
  }
  void Stall() {
    std::lock_guard l(mu_);
    stall_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    stall_ = false;
    cv_.notify_all();
  }
  // Waits up to 20 s for n posts.
  std::vector<net::Request> Posts(size_t n) {
    // After the time-out this returns whatever has arrived, so callers check the size themselves.
    // Posts(0) returns at once and serves as a snapshot.
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return posts_.size() >= n; });
    return posts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::Request> posts_;
  int status_ = 200;
  bool stall_ = false;
  std::string url_;
  // Declared last, so the server is built after the state its handler uses and destroyed before
  // it.
  net::HttpServer srv_;
};

class Lines {
 public:
  std::function<void(std::string_view)> Sink() {
    // The returned function holds a pointer to this object, so the Lines must outlive the sink.
    // The lock is needed because the test's thread and the sender both log.
    return [this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
    };
  }
  std::vector<std::string> With(std::string_view part) {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets the clock, log and waits before handing the sink out, as they must be in place before
// Start. Two waits, 50 ms and 200 ms, mean at most three posts for an event.
std::shared_ptr<Sink> Remote(const Endpoint& e, Lines& lines) {
  Result<std::shared_ptr<Sink>> s = New(e.Conn());
  EXPECT_TRUE(s);
  (*s)->Logf = lines.Sink();
  (*s)->Now = [] { return *ParseRFC3339("2026-12-15T03:16:48.120Z"); };
  (*s)->Backoff = {std::chrono::milliseconds(50), std::chrono::milliseconds(200)};
  return *s;
}

TEST(AlarmSender, PostsTheEnvelopeAndHeartbeats) {
  Endpoint e;
  Lines lines;
  std::shared_ptr<Sink> s = Remote(e, lines);
  s->Start(Context::Background());
  s->Alert(Context::Background(), "org_1", "Job Missed/Run", "late");
  s->Beat("scheduler", {{"build", "1.0"}});
  std::vector<net::Request> posts = e.Posts(2);
  // One sender takes events in queue order, so the alert is posts[0] and the heartbeat posts[1].
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/v2/track");
  EXPECT_EQ(posts[0].headers.Get("Content-Type"), "application/json");
  // The whole body is compared, which pins the key order too. The clock's "48.120Z" appears as
  // "48.12Z" because trailing zeros of the fraction are left out.
  EXPECT_EQ(posts[0].body,
            R"({"name":"Microsoft.ApplicationInsights.Event","time":"2026-12-15T03:16:48.12Z",)"
            R"("iKey":"ik-1","data":{"baseType":"EventData","baseData":{"ver":2,"name":)"
            R"("korvel.alarm.control.job_missed_run","properties":{"kind":"Job Missed/Run",)"
            R"("msg":"late","org":"org_1"}}}})");
  EXPECT_NE(
      posts[1].body.find(R"("name":"korvel.heartbeat.scheduler","properties":{"build":"1.0"})"),
      std::string::npos)
      << posts[1].body;
  EXPECT_EQ(s->Dropped(), 0);
}

TEST(AlarmSender, RetriesServerErrorsAndRateLimitsButNotOtherRefusals) {
  struct Case {
    int status;
    size_t posts;
    bool dropped;
  } cases[] = {{500, 3, true}, {429, 3, true}, {400, 1, true}, {404, 1, true}};
  for (const Case& c : cases) {
    Endpoint e;
    e.Answer(c.status);
    Lines lines;
    std::shared_ptr<Sink> s = Remote(e, lines);
    s->Start(Context::Background());
    s->Notice(Context::Background(), "", "k", "m");
    e.Posts(c.posts);
    // The last post is recorded before the sink has read its answer, so the drop is polled for, up
    // to 100 times 10 ms.
    for (int i = 0; i < 100 && s->Dropped() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 300 ms outlasts the longest back-off wait of 200 ms, so one retry too many would show in the
    // count. It also leaves time for the "dropped" line, which send logs after raising the
    // counter.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // no further post comes
    EXPECT_EQ(e.Posts(0).size(), c.posts) << c.status;
    EXPECT_EQ(s->Dropped(), 1) << c.status;
    // Each post but the last is followed by a retry line: three posts give two, one post gives
    // none.
    EXPECT_EQ(lines.With("; retrying").size(), c.posts - 1) << c.status;
    EXPECT_EQ(lines.With("; dropped (1 dropped so far)"),
              (std::vector<std::string>{fmt::format(
                  "alarm: send korvel.notice.control.k: HTTP {}; dropped (1 dropped so far)",
                  c.status)}));
  }
}

TEST(AlarmSender, NeverBlocksAFullQueueDropsTheNewEvent) {
  Endpoint e;
  e.Stall();
  Lines lines;
  std::shared_ptr<Sink> s = Remote(e, lines);
  s->Start(Context::Background());
  s->Alert(Context::Background(), "", "first", "taken by the sender");
  // Without this wait "first" might still occupy a place in the queue, and the 256 events below
  // would overflow it by one.
  ASSERT_EQ(e.Posts(1).size(), 1u);  // the sender now waits on its post
  for (size_t i = 0; i < Sink::kQueueCapacity; ++i)
    s->Alert(Context::Background(), "", "queued", std::to_string(i));
  EXPECT_EQ(s->Dropped(), 0);
  // Blocking would mean waiting for the stalled post's 10 s time-out.
  auto start = std::chrono::steady_clock::now();
  // One event is with the sender and 256 fill the queue, so this is the 258th event and the 257th
  // to need a place.
  s->Alert(Context::Background(), "", "over", "257th");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(s->Dropped(), 1);
  EXPECT_EQ(lines.With("alarm: queue full"),
            (std::vector<std::string>{
                "alarm: queue full, dropped korvel.alarm.control.over (1 dropped so far)"}));
  e.Release();
  // 257 posts are the stalled one plus the 256 that were queued.
  EXPECT_EQ(e.Posts(1 + Sink::kQueueCapacity).size(), 1 + Sink::kQueueCapacity);
}

}  // namespace sink_test
}  // namespace korvel::alarm
