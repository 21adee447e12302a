// The DNS authority and publisher settings, the delegation retry loop, and
// the worker_url check against the real signer.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/gcc_warnings.h"
#include "control/dnsauth.h"
#include "control/dnsclient.h"
#include "control/test_control_fixture.h"
#include "core/config/registry_config.h"
#include "dnsauth/testing/pdns.h"
#include "net/client.h"
#include "net/test_util.h"
#include "protocol/zone_domain.h"

namespace korvel::control {
namespace dns_test {

template <class R>
std::string ErrOf(const R& r) {
  return r ? "" : r.error().text();
}

constexpr const char* kKeyEnv = "KORVEL_TEST_PDNS_KEY";

// A configuration that passes every dnsauth check before the signer is asked.
Config AuthConfig() {
  Config cfg;
  cfg.dnsauth = DNSAuthSection{
      .pdns_url = "http://pdns:8081", .pdns_key_env = kKeyEnv, .splash_a = {"198.51.100.9"}};
  return cfg;
}

std::unique_ptr<core::Core> WithRegistry() {
  auto c = std::make_unique<core::Core>();
  c->Registry = std::make_shared<core::RegistryConfig>();
  return c;
}

TEST(ControlDNSAuth, ChecksInOrderAndDefaults) {
  setenv(kKeyEnv, "pdns-secret", 1);
  unsetenv("KORVEL_TEST_PDNS_UNSET");
  Bytes k(32, 0xfb);
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    bool registry = true;
    std::string err;
  } cases[] = {
      {"no registry", [](Config&) {}, false,
       "dnsauth needs the registry mirror (registry_url, or the registry block)"},
      {"no url", [](Config& c) { c.dnsauth->pdns_url.clear(); }, true,
       "dnsauth needs pdns_url and the PowerDNS API key in pdns_key_env"},
      {"no key env", [](Config& c) { c.dnsauth->pdns_key_env.clear(); }, true,
       "dnsauth needs pdns_url and the PowerDNS API key in pdns_key_env"},
      {"unset key variable", [](Config& c) { c.dnsauth->pdns_key_env = "KORVEL_TEST_PDNS_UNSET"; },
       true, "dnsauth needs pdns_url and the PowerDNS API key in pdns_key_env"},
      {"no splash", [](Config& c) { c.dnsauth->splash_a.clear(); }, true,
       "dnsauth needs the splash's addresses (splash_a, splash_aaaa)"},
      {"only v6 splash",
       [](Config& c) {
         c.dnsauth->splash_a.clear();
         c.dnsauth->splash_aaaa = {"2001:db8::9"};
       },
       true, ""},
      {"splash_org without acme", [](Config& c) { c.dnsauth->splash_org = "org_s"; }, true,
       "dnsauth: splash_org needs the acme block (the splash certs are ordered by control)"},
      {"splash_org with acme",
       [](Config& c) {
         c.dnsauth->splash_org = "org_s";
         c.acme = ACMESection{};
       },
       true, ""},
      {"padded splash_pub", [&](Config& c) { c.dnsauth->splash_pub = B64UrlEncode(k) + "="; }, true,
       "dnsauth: splash_pub must be a base64url Ed25519 public key"},
      {"standard splash_pub", [&](Config& c) { c.dnsauth->splash_pub = StdB64RawEncode(k); }, true,
       "dnsauth: splash_pub must be a base64url Ed25519 public key"},
      {"short splash_pub", [&](Config& c) { c.dnsauth->splash_pub = B64UrlEncode(Bytes(31, 1)); },
       true, "dnsauth: splash_pub must be a base64url Ed25519 public key"},
  };
  for (const Case& c : cases) {
    Config cfg = AuthConfig();
    c.edit(cfg);
    auto core = c.registry ? WithRegistry() : std::make_unique<core::Core>();
    EXPECT_EQ(ErrOf(buildDNSAuth(Context::Background(), *core, cfg)), c.err) << c.name;
  }

  Config none;
  core::Core bare;
  auto absent = buildDNSAuth(Context::Background(), bare, none);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  auto owned = WithRegistry();
  core::Core& core = *owned;
  Config cfg = AuthConfig();
  cfg.dnsauth->splash_pub = B64UrlEncode(k);
  cfg.dnsauth->pdns_server = "localhost";
  auto built = buildDNSAuth(Context::Background(), core, cfg);
  ASSERT_TRUE(built && *built) << ErrOf(built);
  const DNSAuthSettings& s = **built;
  EXPECT_EQ(s.Backend.URL, "http://pdns:8081");
  EXPECT_EQ(s.Backend.Key, "pdns-secret");
  EXPECT_EQ(s.Backend.Server, "localhost");
  ASSERT_TRUE(s.Splash);
  EXPECT_EQ(s.Splash->Alg, "ed25519");
  EXPECT_EQ(s.Splash->Raw, k);
  EXPECT_EQ(s.ZoneDomain, protocol::kOrgZoneDomain);
  EXPECT_EQ(s.NS, defaultNS(protocol::kOrgZoneDomain));
  EXPECT_EQ(s.NS, (std::vector<std::string>{"ns1.krvl.net", "ns2.krvl.net"}));
  EXPECT_TRUE(s.Delegator.URL.empty());
  // No worker: the default signer refuses every trigger.
  auto unsigned_ = s.Delegator.Signer->Sign(Context::Background(), AsBytes("{}"));
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().text(), "signer: dnsauth isn't enabled on this instance");

  cfg.dnsauth->zone_domain = "zones.example";
  cfg.dnsauth->max_records = 0;
  cfg.dnsauth->max_writes_per_min = 12;
  auto zoned = buildDNSAuth(Context::Background(), core, cfg);
  ASSERT_TRUE(zoned && *zoned);
  EXPECT_EQ((*zoned)->NS, (std::vector<std::string>{"ns1.zones.example", "ns2.zones.example"}));
  EXPECT_EQ((*zoned)->MaxWritesPerMin, 12);
  cfg.dnsauth->ns = {"a.ns.example", "b.ns.example", "c.ns.example"};
  auto listed = buildDNSAuth(Context::Background(), core, cfg);
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->NS, cfg.dnsauth->ns);
  unsetenv(kKeyEnv);
}

TEST(ControlDNSClient, BlocksFitTogether) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvel-dnsclient-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string keyonly = (dir / "key.pem").string();
  ASSERT_TRUE(WriteFileDurable(
      keyonly, "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n",
      0600));
  std::string missing = (dir / "absent.pem").string();
  struct Case {
    std::string name;
    std::optional<DNSSection> dns;
    std::optional<ACMESection> acme;
    std::string err;
  } cases[] = {
      {"acme without dns", std::nullopt, ACMESection{.directory = "https://acme.example"},
       "acme needs the dns block (DNS-01 goes through the publish API)"},
      {"no publish_url", DNSSection{}, std::nullopt, "dns: publish_url is required"},
      {"no directory", DNSSection{.publish_url = "https://pub"}, ACMESection{},
       "acme: directory is required"},
      {"unreadable ca_file", DNSSection{.publish_url = "https://pub"},
       ACMESection{.directory = "https://acme.example", .ca_file = missing},
       "acme: ca_file " + missing + ": open " + missing + ": no such file or directory"},
      {"ca_file without certificate", DNSSection{.publish_url = "https://pub"},
       ACMESection{.directory = "https://acme.example", .ca_file = keyonly},
       "acme: ca_file " + keyonly + ": <nil>"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.dns = c.dns;
    cfg.acme = c.acme;
    EXPECT_EQ(ErrOf(buildDNSClient(cfg)), c.err) << c.name;
  }
  Config none;
  auto nothing = buildDNSClient(none);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // A dns block alone: publishing, no issuer; the defaults under the suffix
  // and the splash addresses from dnsauth.
  Config cfg;
  cfg.dns = DNSSection{.publish_url = "https://pub.example", .suffix = "orgs.example"};
  cfg.dnsauth = DNSAuthSection{
      .splash_a = {"198.51.100.9"}, .splash_aaaa = {"2001:db8::9"}, .splash_max_new_per_day = 10};
  auto pub = buildDNSClient(cfg);
  ASSERT_TRUE(pub && *pub) << ErrOf(pub);
  EXPECT_EQ((*pub)->PublishURL, "https://pub.example");
  EXPECT_EQ((*pub)->DNS.Suffix, "orgs.example");
  EXPECT_EQ((*pub)->DNS.NS, (std::vector<std::string>{"ns1.orgs.example", "ns2.orgs.example"}));
  EXPECT_EQ((*pub)->DNS.SplashA, std::vector<std::string>{"198.51.100.9"});
  EXPECT_EQ((*pub)->DNS.SplashAAAA, std::vector<std::string>{"2001:db8::9"});
  EXPECT_FALSE((*pub)->ACME);

  // Its own lists win over dnsauth's; acme's zero cap takes the splash cap.
  cfg.dns->suffix.clear();
  cfg.dns->ns = {"x.example"};
  cfg.dns->splash_aaaa = {"2001:db8::1"};
  cfg.acme = ACMESection{.directory = "https://acme.example", .max_new_per_org_per_day = 3};
  auto issued = buildDNSClient(cfg);
  ASSERT_TRUE(issued && *issued) << ErrOf(issued);
  EXPECT_EQ((*issued)->DNS.Suffix, protocol::kOrgZoneDomain);
  EXPECT_EQ((*issued)->DNS.NS, std::vector<std::string>{"x.example"});
  EXPECT_TRUE((*issued)->DNS.SplashA.empty());
  EXPECT_EQ((*issued)->DNS.SplashAAAA, std::vector<std::string>{"2001:db8::1"});
  ASSERT_TRUE((*issued)->ACME);
  EXPECT_EQ((*issued)->ACME->MaxNewPerDay, 10);
  EXPECT_EQ((*issued)->ACME->MaxNewPerOrgPerDay, 3);
  cfg.acme->max_new_per_day = 4;
  EXPECT_EQ((*buildDNSClient(cfg))->ACME->MaxNewPerDay, 4);
  std::filesystem::remove_all(dir);
}

// Answers each pass from a script and counts the passes.
struct ScriptedRetrier : DelegationRetrier {
  std::mutex mu;
  std::deque<std::pair<int64_t, Status>> script;
  std::atomic<int> passes = 0;
  std::pair<int64_t, Status> RetryDelegations(const Context&) override {
    std::lock_guard lk(mu);
    ++passes;
    if (script.empty()) return {0, Ok()};
    KORVEL_GCC_IGNORE("-Wmaybe-uninitialized")  // g++ 12 loses which member of a Status is live
    auto next = script.front();
    KORVEL_GCC_IGNORE_END
    script.pop_front();
    return next;
  }
};

TEST(ControlRetryDelegations, ReportsPendingAndErrorsAndKeepsGoing) {
  ScriptedRetrier r;
  r.script = {{2, Ok()}, {0, Ok()}, {0, Fail(NewError("pending list: db down"))}, {1, Ok()}};
  std::FILE* log = std::tmpfile();
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point first{};
  std::thread loop(
      [&, ctx = ctx] { retryDelegations(ctx, r, log, std::chrono::milliseconds(40)); });
  while (r.passes < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  first = std::chrono::steady_clock::now();
  while (r.passes < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  loop.join();                                              // returns once the context ends
  EXPECT_GE(first - start, std::chrono::milliseconds(35));  // one period after the start

  std::fflush(log);
  std::rewind(log);
  std::string text;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, log)) > 0) text.append(buf, n);
  std::fclose(log);
  EXPECT_EQ(text,
            "korvel control: dnsauth: 2 delegations pending (<nil>)\n"
            "korvel control: dnsauth: 0 delegations pending (pending list: db down)\n"
            "korvel control: dnsauth: 1 delegations pending (<nil>)\n");
}

// worker_url against the real signer: refused while it holds no dnsauth
// key, accepted once init made one.
using testing::ControlRoleTest;

TEST_F(ControlRoleTest, DNSAuthWorkerNeedsTheSignersKey) {
  setenv(kKeyEnv, "pdns-secret", 1);
  auto owned = WithRegistry();
  core::Core& core = *owned;
  core.Signer = std::make_shared<const signer::Client>(signer_->Control());
  Config cfg = AuthConfig();
  cfg.dnsauth->worker_url = "https://worker.example";
  auto refused = buildDNSAuth(Context::Background(), core, cfg);
  EXPECT_EQ(ErrOf(refused),
            "dnsauth: worker_url is set but the signer has no dnsauth key (signer config "
            "\"dnsauth\": true, then korvel signer init)");
  // Without worker_url the signer is not asked.
  Config quiet = AuthConfig();
  EXPECT_TRUE(buildDNSAuth(Context::Background(), core, quiet));

  // A second signer, initialised with its dnsauth key.
  auto db = store::testing::NewDatabase();
  ASSERT_TRUE(db) << db.error().text();
  {
    auto h = signer::testing::SignerHarness::Make(db->signer_url, *tpm_);
    ASSERT_TRUE(h) << h.error().text();
    (*h)->config.dnsauth = true;
    auto init = (*h)->Run({"init"});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    Status st = (*h)->Start();
    ASSERT_TRUE(st) << st.error().text();
    core.Signer = std::make_shared<const signer::Client>((*h)->Control());
    auto built = buildDNSAuth(Context::Background(), core, cfg);
    ASSERT_TRUE(built && *built) << ErrOf(built);
    EXPECT_EQ((*built)->Delegator.URL, "https://worker.example");
    // The triggers go to the signer, not to the default.
    EXPECT_EQ(
        dynamic_cast<const korvel::dnsauth::NoTriggerSigner*>((*built)->Delegator.Signer.get()),
        nullptr);
  }
  (void)store::testing::DropDatabase(*db);

  // A signer that doesn't answer: the call's error unchanged.
  core.Signer = std::make_shared<const signer::Client>(signer::UnixClient(dir_ + "/none.sock"));
  auto down = buildDNSAuth(Context::Background(), core, cfg);
  EXPECT_TRUE(ErrOf(down).starts_with("signer PublicKeys: ")) << ErrOf(down);
  unsetenv(kKeyEnv);
}

// The real control with dnsauth (its own listener too) and dns blocks over
// a real PowerDNS: the publish API answers on both listeners.
TEST_F(ControlRoleTest, PublishAPIServedOverPowerDNS) {
  auto pdns = dnsauth::testing::PowerDNSServer::Start();
  if (!pdns) {
    if (std::getenv("CI")) FAIL() << pdns.error().text();
    GTEST_SKIP() << pdns.error().text();
  }
  const int dns_port = net::testing::FreeTcpPort();
  const std::string root = B64UrlEncode(Bytes(32, 0xfb));
  auto p = Start(BaseConfig(fmt::format(
                     R"("registry_url": "http://127.0.0.1:1", "registry_root": "{}",)"
                     R"( "dnsauth": {{"pdns_url": "{}", "pdns_key_env": "KORVEL_TEST_PDNS_E2E",)"
                     R"( "splash_a": ["192.0.2.7"], "listen": "127.0.0.1:{}"}},)"
                     R"( "dns": {{"publish_url": "http://127.0.0.1:{}"}})",
                     root, (*pdns)->api_url, dns_port, dns_port)),
                 {{"KORVEL_TEST_PDNS_E2E", (*pdns)->api_key}});
  auto line = p->WaitLine("korvel control ctl_test: device API on ");
  ASSERT_TRUE(line) << p->Err();
  std::string dev =
      line->substr(std::string_view("korvel control ctl_test: device API on ").size());
  dev = dev.substr(0, dev.find(','));

  net::HttpClient http(net::ClientOptions{.no_proxy = true});
  for (const std::string& base : {"http://" + dev, fmt::format("http://127.0.0.1:{}", dns_port)}) {
    auto health = http.Do(Context::Background(), {.path = base + "/v1/dns/healthz"});
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(health->status, 200) << base;
    EXPECT_EQ(health->body, "{\"ok\":true}\n") << base;
    auto junk =
        http.Do(Context::Background(),
                {.method = "POST", .path = base + "/v1/dns/a.krvl.net/rrsets", .body = "{}"});
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->status, 401) << base;
    EXPECT_EQ(junk->body, "{\"ok\":false,\"error\":\"unauthenticated\"}\n") << base;
  }
  EXPECT_EQ(p->Interrupt(), 0) << p->Err();
}

}  // namespace dns_test
}  // namespace korvel::control
