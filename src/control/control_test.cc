// The real `korvel control` against a scratch database and the real signer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "acme/test_pebble.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/version.h"
#include "bugreport/report.h"
#include "control/test_control_fixture.h"
#include "net/client.h"
#include "net/server.h"
#include "store/conn.h"
#include "store/migrate.h"

namespace korvel::control {
namespace control_test {

using testing::ControlRoleTest;
using testing::kDBEnv;

constexpr std::string_view kStartPrefix = "korvel control ctl_test: device API on ";

// The device API address the start line names.
std::string DeviceAddr(const std::string& start_line) {
  std::string rest = start_line.substr(kStartPrefix.size());
  return rest.substr(0, rest.find(','));
}

Result<net::Response> AdminPost(const std::string& socket, const std::string& path,
                                const std::string& body) {
  net::HttpClient hc({.base_url = "http://admin", .unix_socket = socket});
  net::ClientRequest req{.method = "POST", .path = path, .body = body};
  req.headers.Set("Content-Type", "application/json");
  return hc.Do(Context::Background(), req);
}

TEST_F(ControlRoleTest, StartsServesAndStopsOnInterrupt) {
  auto p = Start(BaseConfig(R"("self_serve": {}, "watch_hold_s": -5)"));
  std::optional<std::string> start = p->WaitLine(kStartPrefix);
  ASSERT_TRUE(start) << p->Err();
  EXPECT_TRUE(start->ends_with(", admin socket " + AdminSocket())) << *start;
  std::string addr = DeviceAddr(*start);
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");  // the bound port, not the configured one

  // The lines before it: the warnings, in start-up order, the start line last.
  std::string err = p->Err();
  std::vector<std::string> want = {
      "korvel control: self_serve is on with no legal pin: self-serve sign-up refuses until one "
      "is configured\n",
      "korvel control: alerts go to the log only (no alerts sink configured)\n", *start};
  size_t at = 0;
  for (const std::string& w : want) {
    size_t found = err.find(w, at);
    ASSERT_NE(found, std::string::npos) << w << "\nin:\n" << err;
    at = found + w.size();
  }
  EXPECT_EQ(err.find("migrated to schema"), std::string::npos);
  EXPECT_EQ(err.find("not started"), std::string::npos);

  // The admin socket is its owner's alone, and its caller is the operator.
  struct stat st {};
  ASSERT_EQ(::stat(AdminSocket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<net::Response> created =
      AdminPost(AdminSocket(), "/v1/admin/org/create",
                R"({"args": {"handle": "acme", "no_owner_invite": true}})");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->status, 200) << created->body;
  EXPECT_NE(created->body.find(R"("ok":true)"), std::string::npos) << created->body;

  // The device API listener carries the grants engine's federation routes:
  // a request that isn't a sealed envelope is unauthenticated.
  net::HttpClient hc({.base_url = "http://" + addr});
  Result<net::Response> fed = hc.Do(
      Context::Background(), {.method = "POST", .path = "/v1/fed/org_x/grants", .body = "{}"});
  ASSERT_TRUE(fed) << fed.error().text();
  EXPECT_EQ(fed->status, 401);
  EXPECT_EQ(fed->body, "{\"state\":\"\",\"error\":\"unauthenticated\"}\n");

  EXPECT_EQ(p->Interrupt(), 0) << p->Err();
  EXPECT_EQ(p->Err().find("korvel control: ", at), std::string::npos) << p->Err();
}

// Posts to the admin socket; the answer as a JSON object (empty, with a
// failure recorded, when it isn't one).
boost::json::object PostObject(const std::string& socket, const std::string& path,
                               const std::string& body) {
  Result<net::Response> r = AdminPost(socket, path, body);
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return {};
  Result<boost::json::value> v = json::Parse(r->body);
  EXPECT_TRUE(v && v->is_object()) << r->body;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}
// Creates an org without an owner invite; its id, empty (with a failure
// recorded) when the answer has none.
std::string CreatedOrg(const std::string& socket, std::string_view handle) {
  boost::json::object created =
      PostObject(socket, "/v1/admin/org/create",
                 fmt::format(R"({{"args": {{"handle": "{}", "no_owner_invite": true}}}})", handle));
  EXPECT_TRUE(created.contains("result")) << boost::json::serialize(created);
  if (!created.contains("result") || !created["result"].is_object()) return "";
  const boost::json::object& res = created["result"].as_object();
  const boost::json::value* id =
      res.contains("org_id") ? res.if_contains("org_id") : res.if_contains("id");
  return id && id->is_string() ? std::string(id->as_string()) : "";
}

// The bug verbs reach the core's bug intake over the admin socket: the
// probe, a report refused for a secret, one taken in, the list and the
// watch status.
TEST_F(ControlRoleTest, BugVerbsOverTheAdminSocket) {
  auto p = Start(BaseConfig(R"("bugs": {"submit_enabled": true})"));
  ASSERT_TRUE(p->WaitLine(kStartPrefix)) << p->Err();
  auto post = [&](const std::string& path, const std::string& body) {
    return PostObject(AdminSocket(), path, body);
  };
  std::string org = CreatedOrg(AdminSocket(), "bugs");
  ASSERT_FALSE(org.empty());

  boost::json::object probe =
      post("/v1/admin/bug/submit", R"({"args": {"org": ")" + org + R"("}, "dry_run": true})");
  EXPECT_NE(boost::json::serialize(probe).find(R"("enabled":true)"), std::string::npos)
      << boost::json::serialize(probe);

  bugreport::Draft d;
  d.title = "It broke";
  d.what_happened = "The tunnel dropped.";
  auto built = bugreport::Build({d, {}, "", std::nullopt, Time{}, {}, {}});
  ASSERT_TRUE(built);
  std::string report = *built->Sealed();
  std::string secret = report;
  secret.replace(secret.find("It broke"), 8, "It broke Bearer abcdefghij");
  auto submit = [&](const std::string& body) {
    return post("/v1/admin/bug/submit",
                R"({"args": {"org": ")" + org + R"(", "report": )" + body + "}}");
  };
  boost::json::object refused = submit(secret);
  EXPECT_EQ(refused["code"], "secret_found") << boost::json::serialize(refused);
  boost::json::object taken = submit(report);
  ASSERT_EQ(taken["ok"], true) << boost::json::serialize(taken);
  EXPECT_EQ(taken["result"].as_object()["status"], "queued");

  boost::json::object list = post("/v1/admin/bug/list", R"({"args": {"org": ")" + org + R"("}})");
  ASSERT_EQ(list["ok"], true) << boost::json::serialize(list);
  EXPECT_EQ(list["result"].as_array().size(), 1u);
  boost::json::object status = post("/v1/admin/bug/watch-status", R"({"args": {}})");
  ASSERT_EQ(status["ok"], true) << boost::json::serialize(status);
  EXPECT_EQ(status["result"].as_object()["total"], 1);
  EXPECT_EQ(p->Interrupt(), 0) << p->Err();
}

// With dns and acme blocks (pebble, trusted through ca_file) the role
// starts its TLS issuer in place of refusing the block: its first pass runs
// clean and zone tls renew reaches it (an org with no requests yet orders
// nothing).
TEST_F(ControlRoleTest, TLSIssuerBehindZoneTLSRenew) {
  acme::testing::Pebble pebble;
  pebble.Start("127.0.0.1:1");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string ca = AdminSocket() + ".pebble.pem";
  ASSERT_TRUE(WriteFileDurable(ca, pebble.ca_pem, 0600));
  auto p = Start(BaseConfig(fmt::format(R"("dns": {{"publish_url": "http://127.0.0.1:1"}},)"
                                        R"( "acme": {{"directory": "{}", "ca_file": "{}"}})",
                                        pebble.directory, ca)));
  ASSERT_TRUE(p->WaitLine(kStartPrefix)) << p->Err();
  std::string org = CreatedOrg(AdminSocket(), "tlsorg");
  ASSERT_FALSE(org.empty());
  boost::json::object renew = PostObject(AdminSocket(), "/v1/admin/zone/tls%20renew",
                                         R"({"args": {"org": ")" + org + R"("}})");
  EXPECT_EQ(renew["ok"], true) << boost::json::serialize(renew);
  EXPECT_EQ(p->Err().find("isn't part of this build"), std::string::npos) << p->Err();
  EXPECT_EQ(p->Err().find("tls: reconcile: "), std::string::npos) << p->Err();
  EXPECT_EQ(p->Interrupt(), 0) << p->Err();
}

// A 32-byte key in each wrong spelling, and the right one.
struct Keys {
  std::string good, padded, standard, short31;
};
Keys RootKeys() {
  Bytes k(32, 0xfb);  // base64 of 0xfb bytes uses the two alphabet-specific characters
  Keys out;
  out.good = B64UrlEncode(k);
  out.padded = out.good + "=";
  out.standard = StdB64RawEncode(k);
  out.short31 = B64UrlEncode(Bytes(31, 0xfb));
  return out;
}

// Start-up refusals: each ends start-up with its line, exit 1, before the
// start line.
TEST_F(ControlRoleTest, StartUpRefusals) {
  Keys keys = RootKeys();
  std::string nopem = dir_ + "/key-only.pem";
  ASSERT_TRUE(WriteFileDurable(nopem,
                               "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END "
                               "PRIVATE KEY-----\n",
                               0600));
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string config;  // members added to the base configuration
    std::string err;     // the one line printed
    testing::Env env = {};
  } cases[] = {
      {"", "KORVEL_TEST_CONTROL_DB is unset", {{kDBEnv, std::nullopt}}},
      {"", "KORVEL_TEST_CONTROL_DB is unset", {{kDBEnv, ""}}},
      {R"("migrate_url_env": "KORVEL_TEST_NO_MIGRATE")",
       "KORVEL_TEST_NO_MIGRATE is unset",
       {{"KORVEL_TEST_NO_MIGRATE", std::nullopt}}},
      {R"("edge": {"operator_org": "ops", "image": "registry.example/edge:1.2"})",
       "edge needs operator_org and an image digest (sha256:<64 hex>)"},
      {R"("edge": {"image": ")" + digest + R"("})",
       "edge needs operator_org and an image digest (sha256:<64 hex>)"},
      {R"("edge": {"operator_org": "ops", "image": "sha256:)" + std::string(64, 'A') + R"("})",
       "edge needs operator_org and an image digest (sha256:<64 hex>)"},
      {R"("tpm_roots": [")" + nopem + R"("])", "tpm_roots: " + nopem + " holds no PEM certificate"},
      {R"("same_tpm_chain": true)", "same_tpm_chain needs tpm_roots"},
      {R"("alarms": {"tunnel_flaps_min": 4097})",
       "alarms.tunnel_flaps_min 4097 out of range (0-4096)"},
      {R"("bridge": {"enabled": true})",
       "bridge.enabled is set, but this binary was built without the bridge (build with -tags "
       "bridge)"},
      {R"("registry_url": "http://reg.example", "registry_root": ")" + keys.padded + "\"",
       "registry_root must be a base64url Ed25519 public key"},
      {R"("registry_url": "http://reg.example", "registry_root": ")" + keys.standard + "\"",
       "registry_root must be a base64url Ed25519 public key"},
      {R"("registry_url": "http://reg.example", "registry_root": ")" + keys.short31 + "\"",
       "registry_root must be a base64url Ed25519 public key"},
      {R"("registry_url": "http://reg.example")",
       "registry_root must be a base64url Ed25519 public key"},
      // Without registry_url the registry section fills the client's keys.
      {R"("registry": {"listen": "127.0.0.1:0", "root_pub": ")" + keys.short31 + "\"}",
       "registry_root must be a base64url Ed25519 public key"},
      {R"("registry_url": "http://reg.example", "registry_root": ")" + keys.good +
           R"(", "registry_mirror": {"container_url": "https://a.blob.core.windows.net/m"})",
       "mirror: the container URL needs the managed identity's client_id"},
      {R"("alerts": {"appinsights_conn_env": "KORVEL_TEST_NO_ALERTS"})",
       "alerts: KORVEL_TEST_NO_ALERTS is unset",
       {{"KORVEL_TEST_NO_ALERTS", std::nullopt}}},
      {R"("alerts": {"appinsights_conn_env": "KORVEL_TEST_ALERTS"})",
       "alarm: the connection string needs InstrumentationKey and an http(s) IngestionEndpoint",
       {{"KORVEL_TEST_ALERTS", "InstrumentationKey=k;IngestionEndpoint=ftp://in.example"}}},
      {R"("escrow_check": {"dir": "/tmp", "container_url": "https://a.blob.core.windows.net/e",)"
       R"( "client_id": "id"})",
       "escrow_check: name one of dir or container_url"},
      {R"("registry_mirror": {"dir": "/tmp"})",
       "registry_mirror: this instance has no registry (registry or registry_url)"},
      {R"("bugs": {"watch_enabled": true})", "bugs.watch_enabled is on with no bug_watch block"},
      {R"("bugs": {"watch_enabled": true}, "bug_watch": {})",
       "bugs.watch_enabled is on with no bug_github block (the job reads and labels issues)"},
      // The issue-tracker client and the case reader are built (their keys
      // are read at first use); the drop's sink is checked at start.
      {R"("bug_github": {"app_id": 1, "installation_id": 2, "key_file": "/nonexistent/app.pem"},)"
       R"( "bugs": {"watch_enabled": true}, "bug_watch": {"key_file": "/nonexistent/model.key",)"
       R"( "drop_container_url": "https://a.blob.core.windows.net/c"})",
       "bug_watch: drop: mirror: the container URL needs the managed identity's client_id"},
      {R"("bug_github": {"app_id": 1, "installation_id": 2, "key_file": "/nonexistent/app.pem"},)"
       R"( "bugs": {"watch_enabled": true}, "bug_watch": {"key_file": "/nonexistent/model.key",)"
       R"( "drop_dir": "/tmp", "endpoint": "https://model.example"})",
       "bug_watch: bugwatch: endpoint \"https://model.example\" isn't one of "
       "https://api.openai.com"},
      {R"("edge": {"operator_org": "ops", "image": ")" + digest + R"(", "min_counter": -1})",
       "edge.min_counter must be >= 0"},
      {R"("dnsauth": {"pdns_url": "http://pdns"})",
       "dnsauth needs the registry mirror (registry_url, or the registry block)"},
      {R"("acme": {"directory": "https://acme.example"})",
       "acme needs the dns block (DNS-01 goes through the publish API)"},
  };
  for (const Case& c : cases) {
    auto p = Start(BaseConfig(c.config), c.env);
    EXPECT_EQ(p->Wait(), 1) << c.config << "\n" << p->Err();
    std::string err = p->Err();
    EXPECT_NE(err.find("korvel control: " + c.err + "\n"), std::string::npos) << c.config << "\n"
                                                                              << err;
    EXPECT_EQ(err.find("device API on"), std::string::npos) << err;
  }
}

// With a registry client (registry_url and a good root key) and an edge
// section over an empty file:// release store, the role starts, runs both
// release gates (whose first checks raise their alarms); the placement pass
// is the job runner's, so nothing of the edge is left unstarted.
TEST_F(ControlRoleTest, StartsWithARegistryClient) {
  std::string store = "file://" + AdminSocket() + ".store";
  auto p = Start(
      BaseConfig(R"("registry_url": "http://reg.example", "registry_root": ")" + RootKeys().good +
                 R"(", "edge": {"operator_org": "ops", "image": "sha256:)" + std::string(64, 'a') +
                 R"(", "version": "1.4.0", "release": {"store_url": ")" + store + R"("}})"));
  ASSERT_TRUE(p->WaitLine(kStartPrefix)) << p->Err();
  EXPECT_EQ(p->Err().find("not started (not part of this build)"), std::string::npos) << p->Err();
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 30000 && p->Err().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return p->Err().find(text) != std::string::npos;
  };
  EXPECT_TRUE(wait_for(
      "edge 1.4.0 (control-edge) is not release-verified: releasemanifest: fetch: not found: " +
      store + "/releases/trust/trust.json"))
      << p->Err();
  EXPECT_TRUE(wait_for("korvel-site-node ")) << p->Err();
  EXPECT_EQ(p->Interrupt(), 0);
}

TEST_F(ControlRoleTest, ConfigFileRefusals) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {R"({"db_url_env": "X", "watch_hold_s": "50"})",
       "korvel control: config: json: cannot unmarshal string into field Config.watch_hold_s of "
       "type int64\n"},
      {"{", "korvel control: config: unexpected end of JSON input\n"},
      // Without the key the message names the key.
      {R"({"controller_id": "ctl_test"})", "korvel control: db_url_env is unset\n"},
      {R"({"db_url_env": ""})", "korvel control: db_url_env is unset\n"},
  };
  for (const Case& c : cases) {
    auto p = Start(c.text);
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_EQ(p->Err(), c.err);
  }
  std::string missing = dir_ + "/absent.json";
  auto p = testing::ControlProcess::Start(missing, dir_, {});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Err(), "korvel control: open " + missing + ": no such file or directory\n");
}

// Only a socket left at the admin socket's path is replaced; any other file
// there is refused and kept.
TEST_F(ControlRoleTest, AdminSocketPathIsReplacedOnlyWhenASocket) {
  ASSERT_TRUE(WriteFileDurable(AdminSocket(), "precious", 0600));
  auto refused = Start(BaseConfig());
  EXPECT_EQ(refused->Wait(), 1);
  EXPECT_NE(refused->Err().find("korvel control: admin socket " + AdminSocket() +
                                ": a file that is not a socket stands there\n"),
            std::string::npos)
      << refused->Err();
  Result<std::string> kept = ReadFile(AdminSocket());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "precious");

  // A socket file left by an earlier run (bound, never removed).
  ASSERT_EQ(::unlink(AdminSocket().c_str()), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", AdminSocket().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  auto p = Start(BaseConfig());
  ASSERT_TRUE(p->WaitLine(kStartPrefix)) << p->Err();
  Result<net::Response> verbs =
      net::HttpClient({.base_url = "http://admin", .unix_socket = AdminSocket()})
          .Do(Context::Background(), {.path = "/v1/admin/verbs"});
  ASSERT_TRUE(verbs) << verbs.error().text();
  EXPECT_EQ(verbs->status, 200);
  EXPECT_EQ(p->Interrupt(), 0);
}

// A signer that holds no controller key: Init refuses and nothing listens.
// The real signer doesn't serve before its init made that key, so a
// stand-in answers the one listing Init asks for, empty.
TEST_F(ControlRoleTest, SignerWithoutControllerKey) {
  std::string sock = dir_ + "/keyless.sock";
  net::HttpServer keyless({}, [](const net::Request& req) {
    if (req.path != "/v1/signer/PublicKeys") return net::MakeResponse(404, "text/plain", "no");
    return net::MakeResponse(200, "application/json", R"({"controller":[]})");
  });
  ASSERT_TRUE(keyless.ListenUnix(sock));
  std::string cfg = BaseConfig();
  size_t at = cfg.find(signer_->config.socket);
  cfg.replace(at, signer_->config.socket.size(), sock);
  auto p = Start(cfg);
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(
      p->Err().find(
          "korvel control: core: the signer has no controller key (run korvel signer init)\n"),
      std::string::npos)
      << p->Err();
  EXPECT_FALSE(std::filesystem::exists(AdminSocket()));
}

// The migration step: refused without a fresh pre-release backup (exit 2),
// applied and reported with one, and silent when nothing is pending.
TEST_F(ControlRoleTest, MigrationAtStartUp) {
  Result<std::vector<store::Migration>> all = store::Migrations();
  ASSERT_TRUE(all) << all.error().text();
  std::vector<store::Migration> older(all->begin(), all->end() - 1);
  auto d = store::testing::NewDatabase(&older);
  ASSERT_TRUE(d) << d.error().text();
  std::string cfg = BaseConfig(R"("migrate_url_env": "KORVEL_TEST_CONTROL_MIGRATE")");
  testing::Env env = {{kDBEnv, d->control_url}, {"KORVEL_TEST_CONTROL_MIGRATE", d->migrate_url}};

  auto refused = Start(cfg, env);
  EXPECT_EQ(refused->Wait(), 2) << refused->Err();
  EXPECT_TRUE(refused->Err().starts_with("korvel control: migrate: a fresh pre-"))
      << refused->Err();

  {
    auto c = store::Conn::Connect(Context::Background(), d->admin_url);
    ASSERT_TRUE(c) << c.error().text();
    Status st = (*c)->ExecSimple(
        Context::Background(),
        "INSERT INTO db_backups (tag, location, sha256, bytes, schema_version) VALUES ('pre-" +
            std::string(kRelease) + "', 'file:///b', 'x', 1, " + std::to_string(older.size()) +
            ")");
    ASSERT_TRUE(st) << st.error().text();
  }
  for (bool pending : {true, false}) {
    auto p = Start(cfg, env);
    ASSERT_TRUE(p->WaitLine(kStartPrefix)) << p->Err();
    std::string line = "korvel control: migrated to schema " + std::to_string(all->size()) + " ([" +
                       all->back().Name + "])\n";
    EXPECT_EQ(p->Err().find(line) != std::string::npos, pending) << p->Err();
    EXPECT_EQ(p->Interrupt(), 0);
  }
  (void)store::testing::DropDatabase(*d);
}

// The reaper and convergence verbs reach the runner control built: a plan
// of an empty org holds the two sweeps, applying its run answers the stored
// plan, and the org's verdicts are an empty list. Every instance has a
// runner; the scheduler stays off.
TEST_F(ControlRoleTest, DeviceReapReachesTheRunner) {
  auto p = Start(BaseConfig());
  ASSERT_TRUE(p->WaitLine(kStartPrefix)) << p->Err();
  auto post = [&](const std::string& path, const std::string& body) {
    return PostObject(AdminSocket(), path, body);
  };
  std::string org = CreatedOrg(AdminSocket(), "reap");
  ASSERT_FALSE(org.empty());

  boost::json::object plan =
      post("/v1/admin/device/reap", R"({"args": {"org": ")" + org + R"(", "plan": true}})");
  ASSERT_EQ(plan["ok"], true) << boost::json::serialize(plan);
  boost::json::object& planned = plan["result"].as_object();
  std::string run(planned["run_id"].as_string());
  EXPECT_TRUE(run.starts_with("reap")) << run;
  EXPECT_EQ(boost::json::serialize(planned["actions"]),
            R"([{"device":"","action":"release-addresses","reason":"holds past 30 d"},)"
            R"({"device":"","action":"purge-codes","reason":"30 d after expiry or exhaustion"}])");
  boost::json::object applied =
      post("/v1/admin/device/reap",
           R"({"args": {"org": ")" + org + R"(", "apply": true, "run": ")" + run + R"("}})");
  ASSERT_EQ(applied["ok"], true) << boost::json::serialize(applied);
  EXPECT_EQ(applied["result"].as_object()["run_id"].as_string(), run);

  // The org's convergence verdicts: none without edge nodes.
  boost::json::object converged =
      post("/v1/admin/edge/converge", R"({"args": {"org": ")" + org + R"("}})");
  ASSERT_EQ(converged["ok"], true) << boost::json::serialize(converged);
  EXPECT_EQ(boost::json::serialize(converged["result"]), "[]");
  EXPECT_EQ(p->Interrupt(), 0) << p->Err();
}

// Two instances with jobs on one database: one leads and runs the daily
// job once; once it is killed the other takes the lock and runs it.
TEST_F(ControlRoleTest, OneLeaderOfTwoAndATakeOverWhenItDies) {
  auto runs = [&]() -> int64_t {
    Result<std::unique_ptr<store::Conn>> c =
        store::Conn::Connect(Context::Background(), db_->admin_url);
    if (!c) return -1;
    int64_t n = 0;
    Status st = (*c)->QueryRow(Context::Background(),
                               "SELECT coalesce((SELECT runs FROM job_runs WHERE name = "
                               "'edge-probe'), 0)")
                    .Scan(&n);
    return st ? n : -1;
  };
  auto wait_runs = [&](int64_t want, int tenths = 600) {
    for (int i = 0; i < tenths && runs() < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return runs();
  };
  std::string cfg = BaseConfig(R"("jobs": true)");
  auto one = Start(cfg);
  ASSERT_TRUE(one->WaitLine(kStartPrefix)) << one->Err();
  std::string cfg2 = cfg;
  cfg2.replace(cfg2.find(AdminSocket()), AdminSocket().size(), dir_ + "/admin2.sock");
  auto two = Start(cfg2);
  ASSERT_TRUE(two->WaitLine(kStartPrefix)) << two->Err();

  ASSERT_EQ(wait_runs(1), 1);
  std::this_thread::sleep_for(std::chrono::seconds(12));  // more than a tick of each
  EXPECT_EQ(runs(), 1) << "both instances ran the job";

  // Kill the first. If it led, the second takes the lock and its first held
  // pass runs the job again; if not, the job stays at one run, and the
  // first is started again and the second (the leader) killed instead.
  one.reset();  // SIGKILL
  std::unique_ptr<testing::ControlProcess>* rest = &two;
  if (wait_runs(2, 200) < 2) {
    one = Start(cfg);
    ASSERT_TRUE(one->WaitLine(kStartPrefix)) << one->Err();
    two.reset();  // SIGKILL of the leader
    rest = &one;
  }
  EXPECT_EQ(wait_runs(2), 2);
  EXPECT_EQ((*rest)->Interrupt(), 0) << (*rest)->Err();
}

}  // namespace control_test
}  // namespace korvel::control
