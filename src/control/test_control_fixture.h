// Test-only: the real `korvel control` as a child process; a suite with one
// scratch database and one running `korvel signer` (holding a controller
// key) that every test of the suite starts control against; and a whole
// road of its own (database, signer, control) for one test.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/random.h"
#include "base/testing/loopback_ports.h"
#include "base/testing/spawn.h"
#include "net/client.h"
#include "signer/testing/harness.h"
#include "store/bootstrap.h"
#include "store/conn.h"
#include "store/testing/fixture.h"
#include "tpm/testing/swtpm.h"

namespace korvel::control::testing {

// The name of the variable that carries control's database URL in tests.
inline constexpr const char* kDBEnv = "KORVEL_TEST_CONTROL_DB";

using Env = korvel::testing::EnvChanges;

// A loopback port held for this test process (0 when none could be had).
inline uint16_t FreePort() {
  return static_cast<uint16_t>(korvel::testing::ReserveLoopbackPorts());
}

// One run of the korvel executable (`korvel control -config <path>` unless
// told); its output goes to files in dir, read back while it runs.
class ControlProcess {
 public:
  // Starts `korvel control -config <config_path>` with the parent's
  // environment plus env (a value of none removes the variable).
  static std::unique_ptr<ControlProcess> Start(const std::string& config_path,
                                               const std::string& dir, const Env& env) {
    return Run({"control", "-config", config_path}, dir, env);
  }
  // Starts `korvel <words...>` the same way.
  static std::unique_ptr<ControlProcess> Run(const std::vector<std::string>& words,
                                             const std::string& dir, const Env& env) {
    auto p = std::unique_ptr<ControlProcess>(new ControlProcess());
    static int runs = 0;
    ++runs;
    p->err_path_ = dir + "/korvel-" + std::to_string(runs) + ".err";
    p->out_path_ = dir + "/korvel-" + std::to_string(runs) + ".out";
    std::vector<std::string> args{signer::testing::KorvelBinary()};
    args.insert(args.end(), words.begin(), words.end());
    korvel::testing::ExecLine line(std::move(args), env);
    p->pid_ = korvel::testing::SpawnTo(line, p->out_path_, p->err_path_);
    return p;
  }
  ~ControlProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Everything written to stderr, and to stdout, so far.
  std::string Err() const { return Slurp(err_path_); }
  std::string Out() const { return Slurp(out_path_); }

  // The first complete stderr line beginning with prefix (without its line
  // feed), waiting for it while the process runs (at most timeout); none
  // when it exited or time ran out.
  std::optional<std::string> WaitLine(std::string_view prefix,
                                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::string err = Err();
      for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
        if (std::string_view(err).substr(at, nl - at).starts_with(prefix))
          return err.substr(at, nl - at);
      if (Exited() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Waits for the exit (at most timeout): its code, or -1 (then killed).
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return code_;
  }

  // SIGINT, then Wait.
  int Interrupt() {
    if (pid_ > 0) ::kill(pid_, SIGINT);
    return Wait();
  }

 private:
  ControlProcess() = default;
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  pid_t pid_ = -1;
  int code_ = -1;
  std::string err_path_;
  std::string out_path_;
};

// A POST of a JSON body to the admin API on a local socket: the answer's
// body, or the transport error's text.
inline std::string AdminPost(const std::string& socket, const std::string& path,
                             const std::string& body) {
  net::HttpClient hc({.base_url = "http://admin", .unix_socket = socket});
  net::ClientRequest req{.method = "POST", .path = path, .body = body};
  req.headers.Set("Content-Type", "application/json");
  Result<net::Response> r = hc.Do(Context::Background(), req);
  if (!r) return r.error().text();
  return r->body;
}

// A suite with one database and one signer serving with a controller key.
class ControlRoleTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    signer_.reset();
    if (db_) (void)store::testing::DropDatabase(*db_);
    db_.reset();
    tpm_.reset();
  }

  void SetUp() override {
    KORVEL_REQUIRE_PG();
    if (!tpm_) {
      auto t = tpm::testing::SwTPM::Start();
      ASSERT_TRUE(t) << t.error().text();
      tpm_ = std::move(*t);
    }
    if (!db_) {
      auto d = store::testing::NewDatabase();
      ASSERT_TRUE(d) << d.error().text();
      db_ = *d;
    }
    if (!signer_) {
      auto h = signer::testing::SignerHarness::Make(db_->signer_url, *tpm_);
      ASSERT_TRUE(h) << h.error().text();
      auto init = (*h)->Run({"init"});
      ASSERT_EQ(init.code, 0) << init.out << init.err;
      Status st = (*h)->Start();
      ASSERT_TRUE(st) << st.error().text();
      signer_ = std::move(*h);
    }
    dir_ = tpm::testing::MakeTempDir("korvel-control-");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // A configuration that starts: this suite's database and signer, the
  // device API on a free loopback port and the admin socket in the test's
  // directory. Tests add or replace members.
  std::string BaseConfig(std::string_view more = "") const {
    std::string cfg = R"({"db_url_env": ")" + std::string(kDBEnv) +
                      R"(", "controller_id": "ctl_test", "listen": "127.0.0.1:0",)" +
                      R"( "admin_socket": ")" + AdminSocket() + R"(", "signer_socket": ")" +
                      signer_->config.socket + "\"";
    if (!more.empty()) cfg += ", " + std::string(more);
    return cfg + "}";
  }
  std::string AdminSocket() const { return dir_ + "/admin.sock"; }

  // Starts control with the configuration text and the database variable
  // set (env adds or removes variables).
  std::unique_ptr<ControlProcess> Start(const std::string& config, Env env = {}) const {
    std::string path = dir_ + "/control.json";
    EXPECT_TRUE(WriteFileDurable(path, config, 0600));
    if (!env.contains(kDBEnv)) env[kDBEnv] = db_->control_url;
    return ControlProcess::Start(path, dir_, env);
  }

  static inline std::unique_ptr<tpm::testing::SwTPM> tpm_;
  static inline std::optional<store::testing::TestDatabase> db_;
  static inline std::unique_ptr<signer::testing::SignerHarness> signer_;
  std::string dir_;
};

// A road of its own, as a new operator takes it: a fresh database made and
// migrated with `korvel db`, a signer initialised and serving on it, and
// `korvel control` started over both with an admin socket in the test's
// directory. Each test makes its own; the database is dropped after it.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG();
    auto t = tpm::testing::SwTPM::Start();
    ASSERT_TRUE(t) << t.error().text();
    tpm_ = std::move(*t);
    dir_ = tpm::testing::MakeTempDir("korvel-road-");
    name_ = "korvel_road_" + HexEncode(RandomBytes(4));
  }
  void TearDown() override {
    control_.reset();
    signer_.reset();
    if (!name_.empty() && !store::testing::ServerUrl().empty()) {
      // From the administrative database: a server refuses to drop the
      // database the session is on.
      auto c = store::Conn::Connect(Context::Background(), Url("", false));
      if (c)
        (void)(*c)->Exec(Context::Background(),
                         "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The URL of a role (the superuser for "") on the road's database
  // ("postgres" for the superuser's administrative URL when db is false).
  std::string Url(std::string_view role, bool db = true) const {
    return store::testing::WithUser(store::testing::ServerUrl(), role, db ? name_ : "postgres");
  }
  // `korvel <words>` to its end: exit code, and standard output then error.
  std::pair<int, std::string> Korvel(const std::vector<std::string>& words, const Env& env) const {
    auto p = ControlProcess::Run(words, dir_, env);
    int code = p->Wait(std::chrono::seconds(120));
    return {code, p->Out() + p->Err()};
  }

  // The road up to a serving control: the database and its roles with
  // `korvel db bootstrap`, the schema with `korvel db migrate`, the signer's
  // keys and its serving, then `korvel control` as "ctl_test" with the
  // device API on listen (a free loopback port by default) and `more`
  // configuration members. Answers the device API's base URL; check
  // HasFatalFailure() after it.
  std::string StartRoad(std::string_view more = "", std::string_view listen = "127.0.0.1:0") {
    {
      auto roles = store::testing::RolesLock::Take();  // no other test resets the roles meanwhile
      EXPECT_TRUE(roles) << roles.error().text();
      if (!roles) return "";
      Env env{{"KORVEL_ROAD_ADMIN", Url("", false)}};
      for (std::string_view role : store::kRoles) {
        std::string var = "KORVEL_ROAD_PW_" + std::string(role);
        for (char& ch : var) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        env[var] = "pw-" + HexEncode(RandomBytes(4));
      }
      auto [code, out] = Korvel({"db", "bootstrap", "--admin-url-env", "KORVEL_ROAD_ADMIN",
                                 "--password-env-prefix", "KORVEL_ROAD_PW_", "--db", name_},
                                env);
      EXPECT_EQ(code, 0) << out;
      if (code != 0) return "";
    }
    auto [mcode, mout] = Korvel({"db", "migrate", "--migrate-url-env", "KORVEL_ROAD_MIGRATE"},
                                {{"KORVEL_ROAD_MIGRATE", Url("korvel_migrate")}});
    EXPECT_EQ(mcode, 0) << mout;
    if (mcode != 0) return "";

    auto h = signer::testing::SignerHarness::Make(Url("korvel_signer"), *tpm_);
    EXPECT_TRUE(h) << h.error().text();
    if (!h) return "";
    signer_ = std::move(*h);
    auto init = signer_->Run({"init"});
    EXPECT_EQ(init.code, 0) << init.out << init.err;
    if (init.code != 0) return "";
    Status started = signer_->Start();
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return "";

    std::string cfg = R"({"db_url_env": "KORVEL_ROAD_DB", "controller_id": "ctl_test",)"
                      R"( "listen": ")" +
                      std::string(listen) + R"(", "admin_socket": ")" + AdminSocket() +
                      R"(", "signer_socket": ")" + signer_->config.socket + R"(")";
    if (!more.empty()) cfg += ", " + std::string(more);
    cfg += "}";
    EXPECT_TRUE(WriteFileDurable(dir_ + "/control.json", cfg, 0600));
    control_ = ControlProcess::Start(dir_ + "/control.json", dir_,
                                     {{"KORVEL_ROAD_DB", Url("korvel_control")}});
    constexpr std::string_view kOn = "korvel control ctl_test: device API on ";
    std::optional<std::string> line = control_->WaitLine(kOn);
    EXPECT_TRUE(line) << control_->Err();
    if (!line) return "";
    std::string rest = line->substr(kOn.size());
    return "http://" + rest.substr(0, rest.find(','));
  }
  std::string AdminSocket() const { return dir_ + "/admin.sock"; }

  // The road as scripts/run configures it: the remote admin listener and
  // the device API each on a free loopback port, passkeys for the relying
  // party "localhost" (origin https://localhost), and the instance's URLs
  // the admin API by that name first (what invite links name), the device
  // API by its address second. Answers the admin API's URL, with the host
  // named, as people's profiles reach it, or "" (with a test failure).
  std::string StartPeopleRoad() {
    const uint16_t port = FreePort(), dev = FreePort();
    EXPECT_TRUE(port != 0 && dev != 0 && port != dev);
    if (port == 0 || dev == 0 || port == dev) return "";
    const std::string api = fmt::format("http://localhost:{}", port);
    const std::string more =
        fmt::format(R"("admin_listen": "127.0.0.1:{}", "urls": ["{}", "http://127.0.0.1:{}"],)"
                    R"( "rp": {{"id": "localhost", "origins": ["https://localhost"]}})",
                    port, api, dev);
    if (StartRoad(more, fmt::format("127.0.0.1:{}", dev)).empty()) return "";
    return api;
  }

  // One value as the superuser reads it on the road's database ("" when no
  // row).
  std::string Value(const std::string& sql) const {
    auto c = store::Conn::Connect(Context::Background(), Url(""));
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return "";
    auto rows = (*c)->Query(Context::Background(), sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().text();
    std::string v;
    if (rows && rows->Next()) {
      EXPECT_TRUE(rows->Scan(&v));
    }
    return v;
  }

  // One operator verb over the admin socket: its result, or null (with a
  // test failure) when it was refused.
  boost::json::value Verb(const std::string& noun, const std::string& verb,
                          const std::string& args) const {
    net::HttpClient hc({.base_url = "http://admin", .unix_socket = AdminSocket()});
    net::ClientRequest req{.method = "POST",
                           .path = "/v1/admin/" + noun + "/" + verb,
                           .body = R"({"args": )" + args + "}"};
    req.headers.Set("Content-Type", "application/json");
    Result<net::Response> got = hc.Do(Context::Background(), req);
    EXPECT_TRUE(got) << got.error().text();
    if (!got) return nullptr;
    boost::json::value v = boost::json::parse(got->body);
    EXPECT_TRUE(v.at("ok").as_bool()) << noun << " " << verb << ": " << got->body;
    return v.at("ok").as_bool() ? v.at("result") : boost::json::value(nullptr);
  }
  // The org's current trust document's envelope, as the superuser reads it.
  Bytes TrustEnvelope(const std::string& org) const {
    auto c = store::Conn::Connect(Context::Background(), Url(""));
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return {};
    auto rows = (*c)->Query(Context::Background(),
                            "SELECT encode(envelope, 'base64') FROM trust_docs WHERE org_id = '" +
                                org + "' AND state = 'current'");
    EXPECT_TRUE(rows) << rows.error().text();
    std::string b64;
    if (rows && rows->Next()) {
      EXPECT_TRUE(rows->Scan(&b64));
    }
    std::erase(b64, '\n');
    return StdB64Decode(b64).value_or(Bytes{});
  }
  // SQL as the superuser on the road's database.
  void Sql(const std::string& sql) const {
    auto c = store::Conn::Connect(Context::Background(), Url(""));
    ASSERT_TRUE(c) << c.error().text();
    auto done = (*c)->Exec(Context::Background(), sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  std::unique_ptr<tpm::testing::SwTPM> tpm_;
  std::unique_ptr<signer::testing::SignerHarness> signer_;
  std::unique_ptr<ControlProcess> control_;
  std::string dir_, name_;
};

}  // namespace korvel::control::testing
