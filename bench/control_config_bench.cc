// The control role's configuration file: DecodeConfig of a control.json that
// has every section, with member names in mixed case, followed by every
// start-up check that needs neither the database nor the signer; next to a
// bare Boost.JSON parse of the same bytes in the same run. The decoder is the
// lenient one every admin verb's arguments go through.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "control/agentinstall.h"
#include "control/alarms.h"
#include "control/buggithub.h"
#include "control/bugwatch.h"
#include "control/config.h"
#include "control/console.h"
#include "control/dnsauth.h"
#include "control/dnsclient.h"
#include "control/edgegate.h"
#include "control/escrowlister.h"
#include "control/mirror.h"
#include "control/rings.h"
#include "control/sitenode.h"
#include "control/vaultcopy.h"
#include "core/config/registry_config.h"

namespace {

using namespace korvel;

// Four benchmarks read the same JSON text, so their figures can be compared layer by layer: a bare
// Boost parse, the tree's own parser, the decoder, and the decoder followed by the start-up
// checks. Text builds that sample around a key file which is written once per process, on the
// first call, and whose path appears in two sections. Each benchmark makes the text before its
// loop, so neither the file write nor the string building is timed. Only the last layer needs a
// Core, which BenchCore supplies and all iterations share.
std::string KeyFile() {
  static const std::string path = [] {
    std::string p =
        (std::filesystem::temp_directory_path() / "korvel-control-config-bench.key").string();
    (void)WriteFileDurable(p, "k", 0600);
    return p;
  }();
  return path;
}

// The literal is cut wherever a run-time value goes in: the root key three times, the key file's
// path twice. Values are inserted as they are, without JSON escaping, so they must not contain
// quotes or backslashes.
std::string Text() {
  // The same 32 bytes that BenchCore puts into its registry root.
  std::string root = B64UrlEncode(Bytes(32, 7));
  std::string k = KeyFile();
  // The image digest further down is 64 letters 'a', which are valid hex digits and the length of
  // a SHA-256 in hex.
  return R"({
  "DB_URL_ENV": "KORVEL_DB", "Migrate_Url_Env": "", "controller_id": "ctl_bench",
  "URLs": ["https://ctl1.example", "https://ctl2.example"], "Listen": "[::]:443",
  "admin_socket": "/run/korvel/admin.sock", "Admin_Listen": "127.0.0.1:8443",
  "Signer_Socket": "/run/korvel/signer.sock", "Jobs": false, "Watch_Hold_S": 25,
  "RP": {"ID": "example", "Origins": ["https://console.example", "https://dezu.example"]},
  "Console": {"Origins": ["https://console.example", "https://dezu.example"], "Dezu": "https://dezu.example"},
  "Edge": {"Operator_Org": "org_ops", "Image": "sha256:)" +
         std::string(64, 'a') + R"(", "Probe": true,
           "Version": "1.4.2", "Min_Counter": 3,
           "Release": {"Store_URL": "https://releases.example", "Root_Pub": ")" +
         root + R"(", "Accept_Canary": false}},
  "Self_Serve": {"Per_IP_Per_Day": 3, "Per_Day": 100},
  "Bugs": {"Submit_Enabled": true, "Watch_Enabled": true, "Per_User_Per_Day": 5, "Per_Org_Per_Day": 25, "Per_Day": 200},
  "Invite_V2": true, "TPM_Roots": [], "Same_TPM_Chain": false,
  "Alarms": {"Tunnel_Flaps_Min": 12},
  "Registry_URL": "https://registry.example", "Registry_Root": ")" +
         root + R"(",
  "Registry_Delegations": [], "Registry_Rollovers": [], "Registry_NAT_Allocations": true,
  "DNSAuth": {"PDNS_URL": "http://pdns:8081", "PDNS_Key_Env": "KORVEL_BENCH_PDNS", "PDNS_Server": "localhost",
              "Splash_Pub": ")" +
         root + R"(", "Splash_A": ["198.51.100.9"], "Splash_AAAA": ["2001:db8::9"],
              "NS": [], "Zone_Domain": "zones.example", "Worker_URL": "", "Max_Records": 500,
              "Max_Writes_Per_Min": 60, "Listen": "127.0.0.1:8053", "Splash_Org": "org_splash",
              "Splash_Max_New_Per_Day": 10},
  "DNS": {"Publish_URL": "https://pub.example", "Suffix": "zones.example", "NS": ["ns1.zones.example"],
          "Splash_A": [], "Splash_AAAA": []},
  "ACME": {"Directory": "https://acme.example/dir", "CA_File": "", "Max_New_Per_Day": 0, "Max_New_Per_Org_Per_Day": 5},
  "Bridge": {"Enabled": false},
  "Alerts": {"AppInsights_Conn_Env": ""},
  "Escrow_Check": {"Dir": "/var/lib/korvel/escrow"},
  "Registry_Mirror": {"Container_URL": "https://acct.blob.core.windows.net/mirror", "Client_ID": "mi-1"},
  "Vault_Copy": {"Blob_Endpoint": "https://acct.blob.core.windows.net", "Client_ID": "mi-1"},
  "Bug_GitHub": {"App_ID": 12, "Installation_ID": 34, "Key_File": ")" +
         k + R"("},
  "Bug_Watch": {"Model": "m", "Endpoint": "https://model.example", "Effort": "low", "Timeout_Seconds": 30,
                "Daily_Cap": 0, "Max_Tokens": 2000, "Key_File": ")" +
         k + R"(",
                "Drop_Dir": "/var/lib/korvel/drop", "Hour": 0, "Time_Zone": "Europe/Berlin"}
})";
}

// Every check of the start-up that reads only the record (and the key
// file's and time zone's metadata).
bool Checks(const control::Config& cfg, core::Core& c) {
  // The results are joined with &= and not &&, so a failed check doesn't stop the later ones: if
  // the second returns false, the rest still run and the answer stays false.
  bool ok = true;
  ok &= bool(control::consoleConfig(cfg));
  ok &= bool(control::applyAlarms(cfg, c));
  ok &= bool(control::escrowLister(cfg));
  ok &= bool(control::registryMirror(cfg, c));
  ok &= bool(control::vaultCopy(cfg));
  auto issues = control::bugGitHub(cfg);
  ok &= bool(issues);
  // Two layers are tested here: whether bugGitHub succeeded, and whether its result holds
  // anything. Only then is the inner object's address passed on, else null. The pointer refers
  // into the local issues, which therefore has to outlive this call.
  ok &= bool(control::bugWatch(cfg, issues && *issues ? &**issues : nullptr));
  ok &= bool(control::edgeReleaseGate(cfg, c));
  ok &= bool(control::ringsFetch(cfg, c));
  ok &= bool(control::wireSiteNode(cfg, c, {}, {}));
  ok &= bool(control::agentInstall(cfg, c));
  ok &= bool(control::buildDNSAuth(Context::Background(), c, cfg));
  ok &= bool(control::buildDNSClient(cfg));
  return ok;
}

// The checks get a Core with a registry record and its root key. No database is attached here, so
// a check that is added to Checks must manage without one.
std::unique_ptr<core::Core> BenchCore() {
  auto c = std::make_unique<core::Core>();
  c->Registry = std::make_shared<core::RegistryConfig>();
  c->Registry->Root = {.Alg = "ed25519", .Raw = Bytes(32, 7)};
  return c;
}

void BM_DecodeAndCheck(benchmark::State& state) {
  // The sample's PDNS_Key_Env names this variable, so it is set before the first call of Checks.
  setenv("KORVEL_BENCH_PDNS", "secret", 1);
  std::string text = Text();
  auto c = BenchCore();
  {
    // An untimed trial of the whole path. It proves that the sample decodes, which lets the loop
    // dereference cfg without a test, and that every check passes, so the figure isn't that of a
    // check giving up early.
    auto cfg = control::DecodeConfig(text);
    if (!cfg || !Checks(*cfg, *c)) {
      state.SkipWithError("the sample configuration doesn't pass its checks");
      return;
    }
  }
  for (auto _ : state) {
    auto cfg = control::DecodeConfig(text);
    // The same Core serves every iteration, so the checks run on whatever earlier rounds left in
    // it.
    benchmark::DoNotOptimize(Checks(*cfg, *c));
  }
  // Gives bytes per second of input: 1,000 iterations over a text of 3,000 bytes would count as
  // 3,000,000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DecodeAndCheck);

// Subtracting this time from BM_DecodeAndCheck's leaves the cost of the checks. The decoded record
// is destroyed within the iteration, so freeing it is counted too.
void BM_DecodeOnly(benchmark::State& state) {
  std::string text = Text();
  for (auto _ : state) benchmark::DoNotOptimize(control::DecodeConfig(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DecodeOnly);

// The tree's own parser alone (its scanner and value builder), the first
// step of DecodeConfig.
void BM_TreeParse(benchmark::State& state) {
  std::string text = Text();
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_TreeParse);

// This overload of parse reports malformed input by throwing, so the sample has to stay strict
// JSON even though the decoder is more lenient about member names.
void BM_BareParse(benchmark::State& state) {
  std::string text = Text();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_BareParse);

}  // namespace
