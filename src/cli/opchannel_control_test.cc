// `korvel opchannel` as a child process against the real `korvel control`
// (its database and signer) on the operator socket: requests run once,
// one-time secrets stay apart and are withheld on a replay, and a run
// killed while its verb is on the way leaves the in-flight result that
// keeps every later run from sending it again. Needs KORVEL_TEST_PG.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "control/test_control_fixture.h"
#include "net/client.h"
#include "net/server.h"
#include "store/conn.h"

extern char** environ;

namespace korvel::cli {
namespace opchannel_control_test {

using control::testing::ControlProcess;

constexpr std::string_view kStarted = "korvel control ctl_test: device API on ";

class OpChannelControl : public control::testing::ControlRoleTest {
 protected:
  void SetUp() override {
    ControlRoleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    control_ = Start(BaseConfig());
    ASSERT_TRUE(control_->WaitLine(kStarted)) << control_->Err();
  }
  void TearDown() override {
    control_.reset();
    ControlRoleTest::TearDown();
  }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // A request file of (id, op, args) lines due in an hour.
  void Requests(std::string_view name,
                const std::vector<std::tuple<std::string, std::string, std::string>>& reqs) {
    std::string due = FormatRFC3339(Now() + std::chrono::hours(1));
    std::string out = R"({"v":1,"requests":[)";
    for (size_t i = 0; i < reqs.size(); ++i) {
      const auto& [id, op, args] = reqs[i];
      out += fmt::format(R"({}{{"id":"{}","not_after":"{}","to":"control","op":"{}","args":{}}})",
                         i ? "," : "", id, due, op, args);
    }
    ASSERT_TRUE(WriteFileDurable(Path(name), out + "]}"));
  }
  // `korvel opchannel` to its end: the exit code and its standard output.
  std::pair<int, std::string> Opchannel(const std::vector<std::string>& flags,
                                        const std::string& socket) {
    std::vector<std::string> words{"opchannel", "--socket", socket};
    words.insert(words.end(), flags.begin(), flags.end());
    auto p = ControlProcess::Run(words, dir_, {});
    int code = p->Wait(std::chrono::seconds(120));
    return {code, p->Out() + p->Err()};
  }
  boost::json::object Results(std::string_view name) const {
    Result<std::string> text = ReadFile(Path(name));
    EXPECT_TRUE(text) << name;
    Result<boost::json::value> v = json::Parse(text.value_or(""));
    EXPECT_TRUE(v && v->is_object()) << text.value_or("");
    return v && v->is_object() ? v->as_object()["results"].as_object() : boost::json::object{};
  }

  std::unique_ptr<ControlProcess> control_;
};

// A local socket between the channel and control: counts what arrives
// and, once armed, kills the process `kill_pid` names at the first request
// instead of passing it on (noting the results file as it was then).
class Proxy {
 public:
  Proxy(const std::string& sock, std::string upstream, std::string watched)
      : upstream_(std::move(upstream)),
        watched_(std::move(watched)),
        server_({}, net::Handler([this](const net::Request& r) { return Handle(r); })) {
    EXPECT_TRUE(server_.ListenUnix(sock));
  }
  ~Proxy() { server_.Close(); }
  std::atomic<bool> armed{false};
  std::atomic<pid_t> kill_pid{-1};
  int Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string AtKill() {
    std::lock_guard lock(mu_);
    return at_kill_;
  }

 private:
  net::Response Handle(const net::Request& r) {
    {
      std::lock_guard lock(mu_);
      ++seen_;
    }
    if (armed.exchange(false)) {
      // The pid is set just after the spawn that may have sent this.
      for (int i = 0; i < 10000 && kill_pid <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pid_t pid = kill_pid.load();
      std::string saved = ReadFile(watched_).value_or("");
      {
        std::lock_guard lock(mu_);
        at_kill_ = saved;
      }
      if (pid > 0) ::kill(pid, SIGKILL);
      return net::MakeResponse(503, "text/plain", "killed");
    }
    net::HttpClient hc({.base_url = "http://admin", .unix_socket = upstream_});
    net::ClientRequest req{.method = r.method, .path = r.target, .body = r.body};
    req.headers.Set("Content-Type", "application/json");
    Result<net::Response> got = hc.Do(Context::Background(), req);
    if (!got) return net::MakeResponse(502, "text/plain", got.error().text());
    return *got;
  }

  std::string upstream_, watched_;
  std::mutex mu_;
  int seen_ = 0;            // guarded by mu_
  std::string at_kill_;     // guarded by mu_
  net::HttpServer server_;  // last: stops before the members it uses go
};

// Starts `korvel <words>` with its outputs in files; its pid.
pid_t Spawn(const std::vector<std::string>& words, const std::string& dir) {
  std::vector<std::string> argv_s{signer::testing::KorvelBinary()};
  argv_s.insert(argv_s.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = dir + "/spawned.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace opchannel_control_test

using namespace opchannel_control_test;

TEST_F(OpChannelControl, RequestsRunOnceAndSecretsAreShownOnce) {
  Requests(
      "reqs.json",
      {
          {"opr_testlab01", "test-org-create",
           R"j({"handle":"test-lab","display_name":"Lab (TEST ONLY)","v4_prefix":"100.127.200.0/24"})j"},
          {"opr_testlab02", "test-org-create",
           R"j({"handle":"test-lab2","display_name":"Lab 2 (TEST ONLY)","v4_prefix":"100.127.200.0/24"})j"},
          {"opr_status0001", "status", "{}"},
          {"opr_delete0001", "org-delete",
           R"({"org":"org_nosuchorg000","confirm":"nosuch","reason":"cleanup","ticket":"T-1"})"},
      });
  auto [code, out] =
      Opchannel({"--requests", Path("reqs.json"), "--out", Path("r1.json")}, AdminSocket());
  ASSERT_EQ(code, 0) << out;
  boost::json::object r = Results("r1.json");
  ASSERT_EQ(r.size(), 4u) << out;

  const auto& lab = r["opr_testlab01"].as_object();
  ASSERT_EQ(lab.at("ok"), true) << out;
  EXPECT_TRUE(lab.at("secret").as_object().at("owner_invite").is_string());
  EXPECT_EQ(lab.at("result").as_object().at("v4_prefix"), "100.127.200.0/24");
  EXPECT_FALSE(lab.at("result").as_object().contains("owner_invite"));
  // The second asks for the range the first now holds.
  EXPECT_EQ(r["opr_testlab02"].as_object().at("error"),
            "v4_prefix 100.127.200.0/24 overlaps org test-lab's range 100.127.200.0/24");
  const auto& st = r["opr_status0001"].as_object();
  ASSERT_EQ(st.at("ok"), true) << out;
  EXPECT_GE(st.at("result").as_object().at("count").as_int64(), 1);
  const auto& del = r["opr_delete0001"].as_object();
  EXPECT_EQ(del.at("ok"), false);
  EXPECT_EQ(del.at("error"), "no such org (not_found)");
  EXPECT_NE(out.find("korvel-operator: opr_testlab01 test-org-create -> ok\n"), std::string::npos)
      << out;
  struct stat sb {};
  ASSERT_EQ(::stat(Path("r1.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Given its results, a second run handles nothing.
  auto [code2, out2] = Opchannel(
      {"--requests", Path("reqs.json"), "--results", Path("r1.json"), "--out", Path("r2.json")},
      AdminSocket());
  EXPECT_EQ(code2, 0) << out2;
  EXPECT_EQ(out2, "");
  EXPECT_EQ(Results("r2.json"), r);

  // The org takes changes once its first Owner is bound; the sign-up that
  // binds one is another road's, so the row says so here.
  {
    auto c = store::Conn::Connect(Context::Background(), db_->admin_url);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->Exec(Context::Background(),
                           "UPDATE orgs SET status = 'active' WHERE handle = 'test-lab'"));
  }
  Requests("codes.json", {{"opr_infracode1", "infra-code",
                           R"({"org":"test-lab","bound_kind":"relay","bound_name":"relay-1"})"}});
  auto [code3, out3] = Opchannel(
      {"--requests", Path("codes.json"), "--results", Path("r2.json"), "--out", Path("r3.json")},
      AdminSocket());
  EXPECT_EQ(code3, 0) << out3;
  boost::json::object r3 = Results("r3.json");
  ASSERT_EQ(r3["opr_infracode1"].as_object().at("ok"), true) << out3;
  EXPECT_TRUE(r3["opr_infracode1"].as_object().at("secret").as_object().at("code").is_string());
  EXPECT_EQ(r3["opr_infracode1"].as_object().at("result").as_object().at("org"), "test-lab");
  EXPECT_EQ(r3.size(), 5u);

  // With the results lost, the request goes out again under the same key:
  // control gives the first answer with the code withheld.
  auto [code4, out4] =
      Opchannel({"--requests", Path("codes.json"), "--out", Path("r4.json")}, AdminSocket());
  EXPECT_EQ(code4, 0) << out4;
  boost::json::object r4 = Results("r4.json");
  EXPECT_EQ(r4["opr_infracode1"].as_object().at("error"),
            "done before: the code is shown once and was withheld on this replay (send a new "
            "request for another)");
  EXPECT_FALSE(r4["opr_infracode1"].as_object().contains("secret"));
}

TEST_F(OpChannelControl, AKilledRunNeverSendsItsRequestAgain) {
  std::string proxy_sock = Path("proxy.sock");
  Proxy proxy(proxy_sock, AdminSocket(), Path("out.json"));
  Requests("reqs.json", {{"opr_killed0001", "org-create", R"({"handle":"killed-org"})"}});
  std::vector<std::string> words{"opchannel", "--requests", Path("reqs.json"), "--socket",
                                 proxy_sock,  "--out",      Path("out.json")};
  proxy.armed = true;
  pid_t pid = Spawn(words, dir_);
  proxy.kill_pid = pid;
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(proxy.Seen(), 1);

  // The in-flight result was on disk before the verb left, and is what
  // the killed run leaves.
  std::string in_flight = R"("opr_killed0001":{"op":"org-create","at":")";
  EXPECT_NE(proxy.AtKill().find(in_flight), std::string::npos) << proxy.AtKill();
  EXPECT_EQ(ReadFile(Path("out.json")).value_or(""), proxy.AtKill());
  boost::json::object left = Results("out.json");
  EXPECT_EQ(left["opr_killed0001"].as_object().at("error"),
            "in flight: the run stopped before the result was saved (the socket's idempotency "
            "key makes a retry safe)");

  // Runs given that file send nothing for it; a new request still goes
  // through the same socket to control.
  Requests("more.json", {{"opr_killed0001", "org-create", R"({"handle":"killed-org"})"},
                         {"opr_status0002", "status", "{}"}});
  auto [code, out] = Opchannel(
      {"--requests", Path("more.json"), "--results", Path("out.json"), "--out", Path("out2.json")},
      proxy_sock);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "korvel-operator: opr_status0002 status -> ok\n");
  EXPECT_EQ(proxy.Seen(), 2);
  boost::json::object after = Results("out2.json");
  EXPECT_EQ(after["opr_killed0001"], left["opr_killed0001"]);
  // Control never made the org.
  std::string orgs = after["opr_status0002"].as_object().at("result").as_object().contains("orgs")
                         ? boost::json::serialize(after["opr_status0002"])
                         : "";
  EXPECT_NE(orgs, "");
  EXPECT_EQ(orgs.find("killed-org"), std::string::npos) << orgs;
}

}  // namespace korvel::cli
