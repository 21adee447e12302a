/*
 * Tests the transit backend over local HTTP against FakeVault, an in-process engine that signs
 * with real Ed25519 keys and keeps the requests it receives. TransitAttestTest needs no key
 * records, while TransitKeysTest adds records on a database. The table-driven tests alter the
 * engine's state through With, call the backend and compare the exact error text. Several tests
 * also check the recorded requests, to prove what was sent or that nothing was. Elsewhere is a
 * second server that shows whether a redirect was followed.
 */
#include "signer/transit/transit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/test_ids.h"
#include "crypto/key.h"
#include "net/server.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "signer/custody/records.h"
#include "store/db/query_testing.h"

namespace korvel::signer {
namespace {

// FakeVault answers 403 to any other token, unless inject answers first.
constexpr std::string_view kToken = "hvs.test-token";

net::Response JsonAnswer(int status, const boost::json::value& v) {
  return net::MakeResponse(status, "application/json", boost::json::serialize(v));
}

// A Vault transit engine mounted at "transit", on 127.0.0.1: the paths,
// headers, bodies and status codes the backend relies on. It keeps every
// request it was sent; `inject` answers in its place when it returns a
// response.
class FakeVault {
 public:
  // The defaults describe a key the backend accepts; a test changes one field to make it
  // unacceptable.
  struct Key {
    std::string type = "ed25519";
    bool exportable = false;
    bool backup = false;
    std::vector<crypto::PrivateKey> versions;  // version n at n-1
    std::optional<int64_t> latest;             // reported instead of the last version
    std::optional<std::string> public_b64;     // reported instead of the real key
  };
  // One request as it arrived. It is stored before inject and the token check, so refused requests
  // are counted too.
  struct Seen {
    std::string method, path, token, content_type, body;
  };

  // Port 0 lets the system pick a free port, so addr can be filled in only after ListenTcp has
  // answered. The handler captures this, which ties the server to this very object.
  FakeVault() : server_(net::ServerOptions{}, [this](const net::Request& r) { return Handle(r); }) {
    auto port = server_.ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(port) << port.error().text();
    addr = "http://127.0.0.1:" + std::to_string(port ? *port : 0);
  }
  void Close() { server_.Close(); }

  // Runs fn on the engine's state under its lock.
  void With(const std::function<void(FakeVault&)>& fn) {
    // The mutex is not recursive: fn must change the members directly and must not call With,
    // AddKey or Requests.
    std::lock_guard lock(mu_);
    fn(*this);
  }
  std::vector<Seen> Requests() {
    // The copy stays valid while later requests extend the original.
    std::lock_guard lock(mu_);
    return seen_;
  }
  // A fresh key of the name (a new version when it exists).
  void AddKey(const std::string& name) {
    std::lock_guard lock(mu_);
    // The map's operator[] makes a default key for a new name, so one line serves both the first
    // version and later ones.
    keys[name].versions.push_back(*crypto::PrivateKey::Generate(crypto::KeyType::kEd25519));
  }

  std::string addr;
  // State; touch it only inside With.
  bool initialized = true, sealed = false;
  // Ordered by name, which fixes the order of the LIST answer and so the order in which Attest
  // reads the keys. Tests compare against that order.
  std::map<std::string, Key> keys;
  // Indexed by the full path without "/v1/". An entry with an empty list is reported as an empty
  // list and does not fall back to the default.
  std::map<std::string, std::vector<std::string>> caps;  // instead of the defaults
  // Formats the signature answer from the real signature and the version.
  std::function<std::string(const std::string& sig_b64, size_t version)> sign_format;
  // Returning nullopt lets the normal engine answer, so a test can disturb a single path or
  // method.
  std::function<std::optional<net::Response>(const net::Request&)> inject;
  // Changes a key as the engine creates it.
  std::function<void(Key&)> on_create;

 private:
  // The order is fixed: record the request, offer it to inject, check the token, then choose by
  // path and method.
  net::Response Handle(const net::Request& r) {
    std::function<std::optional<net::Response>(const net::Request&)> inj;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({r.method, r.path, r.headers.Get("X-Vault-Token"),
                       r.headers.Get("Content-Type"), r.body});
      // Copied under the lock so that it can run without it, even if the test's thread replaces
      // the member meanwhile.
      inj = inject;
    }
    if (inj)
      if (std::optional<net::Response> resp = inj(r)) return *resp;
    std::lock_guard lock(mu_);
    if (r.headers.Get("X-Vault-Token") != kToken)
      return JsonAnswer(403, {{"errors", boost::json::array{"permission denied"}}});
    if (!r.path.starts_with("/v1/")) return JsonAnswer(404, {{"errors", boost::json::array{}}});
    // Drops the four characters of "/v1/", so "/v1/sys/health" is matched as "sys/health".
    const std::string path = r.path.substr(4);
    if (path == "sys/health" && r.method == "GET")
      return JsonAnswer(200,
                        {{"initialized", initialized}, {"sealed", sealed}, {"version", "1.15"}});
    if (path == "sys/capabilities-self" && r.method == "POST") return Capabilities(r.body);
    if (path == "transit/keys" && r.method == "LIST") {
      // Like Vault, an engine without keys answers 404 and not an empty list, which exercises that
      // branch of Attest.
      if (keys.empty()) return JsonAnswer(404, {{"errors", boost::json::array{}}});
      boost::json::array names;
      for (const auto& [name, _] : keys) names.emplace_back(name);
      return JsonAnswer(200, {{"data", {{"keys", names}}}});
    }
    constexpr std::string_view kKeys = "transit/keys/", kSign = "transit/sign/";
    if (path.starts_with(kKeys) && r.method == "POST") {
      const boost::json::value want = {
          {"type", "ed25519"}, {"exportable", false}, {"allow_plaintext_backup", false}};
      // Parsed values are compared, so member order doesn't matter here, but a missing, extra or
      // different member gives 400.
      if (boost::json::parse(r.body) != want) return JsonAnswer(400, {{"errors", {"bad body"}}});
      Key& k = keys[path.substr(kKeys.size())];
      k.versions.push_back(*crypto::PrivateKey::Generate(crypto::KeyType::kEd25519));
      // Runs after the version is added, so it can change any part of the finished key before the
      // backend reads it back.
      if (on_create) on_create(k);
      // No body is sent, which the backend must accept as a successful create.
      return net::Response{.status = 204};
    }
    if (path.starts_with(kKeys) && r.method == "GET") {
      auto it = keys.find(path.substr(kKeys.size()));
      if (it == keys.end()) return JsonAnswer(404, {{"errors", boost::json::array{}}});
      const Key& k = it->second;
      boost::json::object versions;
      // Versions count from 1 while the vector counts from 0, so versions[0] is reported as "1".
      for (size_t i = 0; i < k.versions.size(); ++i) {
        // A plain number stands where an object would be. The backend must keep it raw and refuse
        // the key for its type, not fail on decoding.
        if (k.type != "ed25519")  // the engine's form for other key types
          versions[std::to_string(i + 1)] = 1700000000;
        else
          versions[std::to_string(i + 1)] = {
              {"public_key",
               k.public_b64 ? *k.public_b64 : StdB64Encode(k.versions[i].Public().Raw())},
              {"name", "ed25519"}};
      }
      // latest can name a version that is absent from the versions object, and public_b64 replaces
      // the public key of each version listed.
      return JsonAnswer(
          200,
          {{"data",
            {{"name", it->first},
             {"type", k.type},
             {"exportable", k.exportable},
             {"allow_plaintext_backup", k.backup},
             {"latest_version", k.latest ? *k.latest : static_cast<int64_t>(k.versions.size())},
             {"keys", versions}}}});
    }
    if (path.starts_with(kSign) && r.method == "POST") {
      auto it = keys.find(path.substr(kSign.size()));
      if (it == keys.end()) return JsonAnswer(400, {{"errors", {"no such key"}}});
      const Bytes input = *StdB64Decode(boost::json::parse(r.body).at("input").as_string());
      const size_t version = it->second.versions.size();
      // The newest version signs. Pushing another version therefore changes the signing key
      // without changing the name.
      const std::string sig = StdB64Encode(*it->second.versions.back().SignEd25519(input));
      const std::string text =
          sign_format ? sign_format(sig, version) : "vault:v" + std::to_string(version) + ":" + sig;
      return JsonAnswer(200, {{"data", {{"signature", text}, {"key_version", version}}}});
    }
    return JsonAnswer(404, {{"errors", boost::json::array{}}});
  }

  // Denies everything but signing unless `caps` says otherwise.
  net::Response Capabilities(const std::string& body) {
    // The extra members are not lists of capabilities for a requested path. They prove that Attest
    // decodes only the paths it asked about.
    boost::json::object out{{"request_id", "r1"},
                            {"capabilities", {"deny"}},
                            {"renewable", false},
                            {"wrap_info", nullptr},
                            {"data", {{"x", 1}}}};
    const boost::json::value asked = boost::json::parse(body);
    for (const auto& p : asked.at("paths").as_array()) {
      const std::string path(p.as_string());
      auto it = caps.find(path);
      boost::json::array list;
      if (it != caps.end())
        for (const std::string& c : it->second) list.emplace_back(c);
      else
        list.emplace_back(path.find("/sign/") != std::string::npos ? "update" : "deny");
      out[path] = list;
    }
    return JsonAnswer(200, out);
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  net::HttpServer server_;  // last: its threads stop before the state goes
};

// A server that must never be reached: the target of redirects.
struct Elsewhere {
  // The answer looks like a healthy Vault, so a client that followed a redirect would receive a
  // plausible success and the hit count would reveal it.
  Elsewhere()
      : server(net::ServerOptions{}, [this](const net::Request&) {
          std::lock_guard lock(mu);
          ++hits;
          return net::MakeResponse(200, "application/json", R"({"initialized":true})");
        }) {
    url = "http://127.0.0.1:" + std::to_string(*server.ListenTcp("127.0.0.1:0"));
  }
  // Takes the lock because the handler may run on the server's own thread.
  int Hits() {
    std::lock_guard lock(mu);
    return hits;
  }
  // mu and hits are declared before server and so outlive it during destruction, when a handler
  // could still be using them.
  std::mutex mu;
  int hits = 0;
  std::string url;
  net::HttpServer server;
};

// The scope part of an org's key names.
std::string Scope(std::string org) {
  // Written apart from the backend's own helpers, so a mistake there would not be repeated in the
  // expected value: "org_01ABC" becomes "org-01abc".
  for (char& c : org) c = c == '_' ? '-' : static_cast<char>(std::tolower(c));
  return org;
}

net::Response Redirect(int status, const std::string& to) {
  net::Response r{.status = status};
  r.headers.Set("Location", to);
  return r;
}

// Covers the name's fixed part, its random end and the limits of the pattern. The third and fourth
// cases have no org, and the fourth also loses "registry-" from its class.
TEST(TransitName, ScopeClassAndRandomPart) {
  struct Case {
    std::string_view cls;
    std::optional<OrgID> org;
    std::string_view prefix;
  } cases[] = {
      {"ca", ParsedOrg("org_01ABC"), "korvel-org-01abc-ca-"},
      {"anchor", ParsedOrg("org_01ABC_x"), "korvel-org-01abc-x-anchor-"},
      {"controller", std::nullopt, "korvel-instance-controller-"},
      {"registry-allocator", std::nullopt, "korvel-instance-allocator-"},
  };
  for (const Case& c : cases) {
    const std::string name = TransitName(c.cls, c.org);
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    // Fatal on a mismatch, because the substr below needs a name at least as long as the prefix.
    ASSERT_EQ(name.size(), c.prefix.size() + 12) << name;
    EXPECT_TRUE(HexDecode(name.substr(c.prefix.size()))) << name;
    EXPECT_TRUE(ValidTransitName(name)) << name;
    // A second name for the same input must differ. With 48 random bits an accidental match is
    // practically impossible.
    EXPECT_NE(TransitName(c.cls, c.org), name);
  }
  // 120 characters after the prefix is the longest tail allowed; one more "a" makes 121 and
  // appears among the bad names.
  const std::string longest = "korvel-" + std::string(120, 'a');
  for (const std::string& ok : {std::string("korvel-a"), std::string("korvel-a_b-9"), longest})
    EXPECT_TRUE(ValidTransitName(ok)) << ok;
  for (const std::string& bad :
       {std::string("korvel-"), std::string("korvel-A"), std::string("korvel-a/b"),
        std::string("korvel-../x"), std::string("korvel-a b"), std::string("xkorvel-a"),
        std::string("Korvel-a"), longest + "a"})
    EXPECT_FALSE(ValidTransitName(bad)) << bad;
}

// Records are null throughout, which works because Attest never uses them. vault is declared
// before transit, whose constructor takes its address.
class TransitAttestTest : public ::testing::Test {
 protected:
  // The paths the attestation asks about for one key name, in order.
  static std::vector<std::string> PathsOf(const std::string& name) {
    // Three paths that must be denied, then the one that must allow signing. The order counts,
    // because a test compares the whole request body.
    return {"transit/export/signing-key/" + name, "transit/backup/" + name,
            "transit/keys/" + name + "/config", "transit/sign/" + name};
  }
  Context ctx = Context::Background();
  FakeVault vault;
  Transit transit{vault.addr, "", std::string(kToken), nullptr};
};

// Four keys are listed but only two are checked: one name ends in "-wrap" and another lacks the
// prefix. Marking those two exportable shows that they are really left out.
TEST_F(TransitAttestTest, ChecksOwnKeysAndTheTokensReach) {
  for (const char* name :
       {"korvel-org-1-ca-aaaaaaaaaaaa", "korvel-instance-controller-bbbbbbbbbbbb",
        "korvel-org-1-ca-cccccccccccc-wrap", "someone-else"})
    vault.AddKey(name);
  // Neither of these is checked, so their export does not count.
  vault.With([](FakeVault& v) {
    v.keys["korvel-org-1-ca-cccccccccccc-wrap"].exportable = true;
    v.keys["someone-else"].exportable = true;
  });
  auto att = transit.Attest(ctx);
  ASSERT_TRUE(att) << att.error().text();
  // The count of 2 covers the listed keys only; the two probe names are not in it.
  EXPECT_EQ(json::Marshal(*att),
            R"({"backend":"transit","detail":{"keys_checked":2,"token":"sign-only"}})");

  // The probes come first, then the listed keys in name order, so "korvel-instance-…" stands
  // before "korvel-org-…". Four names with four paths each make 16 entries.
  std::vector<std::string> paths;
  for (const char* name :
       {"korvel-attest-probe", "korvel-attest-probe-b", "korvel-instance-controller-bbbbbbbbbbbb",
        "korvel-org-1-ca-aaaaaaaaaaaa"})
    for (std::string& p : PathsOf(name)) paths.push_back(std::move(p));
  const std::vector<FakeVault::Seen> seen = vault.Requests();
  // One health request, one list, one read for each of the two checked keys and one capabilities
  // request. Fatal, because the lines below index into both arrays.
  ASSERT_EQ(seen.size(), 5u);
  const std::pair<std::string, std::string> want[] = {
      {"GET", "/v1/sys/health"},
      {"LIST", "/v1/transit/keys"},
      {"GET", "/v1/transit/keys/korvel-instance-controller-bbbbbbbbbbbb"},
      {"GET", "/v1/transit/keys/korvel-org-1-ca-aaaaaaaaaaaa"},
      {"POST", "/v1/sys/capabilities-self"},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].first) << i;
    EXPECT_EQ(seen[i].path, want[i].second) << i;
    EXPECT_EQ(seen[i].token, kToken) << i;
  }
  EXPECT_EQ(seen[4].content_type, "application/json");
  EXPECT_EQ(seen[4].body,
            json::Marshal(std::map<std::string, std::vector<std::string>>{{"paths", paths}}));
  // A request without a body carries no Content-Type.
  EXPECT_EQ(seen[0].content_type, "");
}

// The list request gets a 404 here, yet the attestation succeeds, because the two probe names
// still have their paths checked.
TEST_F(TransitAttestTest, EmptyEngineAttestsWithNoKeys) {
  auto att = transit.Attest(ctx);
  ASSERT_TRUE(att) << att.error().text();
  EXPECT_EQ(att->detail.at("keys_checked").text, "0");
}

// Each case breaks one condition on an otherwise acceptable engine and expects the custody-floor
// error with its exact text.
TEST_F(TransitAttestTest, Refusals) {
  const std::string key = "korvel-org-1-ca-aaaaaaaaaaaa";
  const std::string probe = "korvel-attest-probe";
  auto status = [](std::string path, int code) {
    return [path, code](FakeVault& v) {
      // path and code are captured by value, because the function is stored in the engine and runs
      // long after this helper has returned.
      v.inject = [path, code](const net::Request& r) -> std::optional<net::Response> {
        if (r.path != path) return std::nullopt;
        return JsonAnswer(code, {{"errors", boost::json::array{}}});
      };
    };
  };
  struct Case {
    const char* name;
    std::function<void(FakeVault&)> setup;
    std::string want;
  } cases[] = {
      {"health answers 500", status("/v1/sys/health", 500),
       "vault unreachable: transit: GET sys/health: HTTP 500"},
      {"sealed", [](FakeVault& v) { v.sealed = true; }, "vault not initialized or sealed"},
      {"not initialized", [](FakeVault& v) { v.initialized = false; },
       "vault not initialized or sealed"},
      {"list answers 503", status("/v1/transit/keys", 503),
       "list keys: transit: LIST transit/keys: HTTP 503"},
      {"listed key exportable", [&](FakeVault& v) { v.keys[key].exportable = true; },
       "transit key " + key + " is ed25519, exportable=true, plaintext backup=false"},
      {"listed key with plaintext backup", [&](FakeVault& v) { v.keys[key].backup = true; },
       "transit key " + key + " is ed25519, exportable=false, plaintext backup=true"},
      {"listed key of another type", [&](FakeVault& v) { v.keys[key].type = "aes256-gcm96"; },
       "transit key " + key + " is aes256-gcm96, exportable=false, plaintext backup=false"},
      {"capabilities answer 500", status("/v1/sys/capabilities-self", 500),
       "capabilities: transit: POST sys/capabilities-self: HTTP 500"},
      {"export readable",
       [&](FakeVault& v) {
         // "deny" comes first on purpose: the check must go through the whole list and not stop at
         // the first entry.
         v.caps["transit/export/signing-key/" + probe] = {"deny", "read"};
       },
       "the signer's token has \"read\" on the export path transit/export/signing-key/" + probe +
           " (export, backup and key config must be denied)"},
      {"key config of a listed key under root",
       [&](FakeVault& v) { v.caps["transit/keys/" + key + "/config"] = {"root"}; },
       "the signer's token has \"root\" on the key config path transit/keys/" + key +
           "/config (export, backup and key config must be denied)"},
      {"backup not reported", [&](FakeVault& v) { v.caps["transit/backup/" + probe] = {}; },
       "no capabilities reported for the backup path transit/backup/" + probe},
      {"cannot sign with the second probe",
       [&](FakeVault& v) {
         // Capabilities are present but "update" is not among them, and only the second probe is
         // affected, so checking just the first would miss it.
         v.caps["transit/sign/korvel-attest-probe-b"] = {"read", "create"};
       },
       "the signer's token can't sign (needs update on the sign path "
       "transit/sign/korvel-attest-probe-b)"},
      {"cannot sign with a listed key", [&](FakeVault& v) { v.caps["transit/sign/" + key] = {}; },
       "the signer's token can't sign (needs update on the sign path transit/sign/" + key + ")"},
      {"listed name outside the pattern",
       [&](FakeVault& v) {
         // Upper case is outside the pattern. The name must be refused before it is used in a
         // path, which the loop over the requests confirms.
         v.keys["korvel-org-1-CA"];
         v.keys["korvel-org-1-CA"].versions.push_back(
             *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519));
       },
       R"(vault key name "korvel-org-1-CA" is outside ^korvel-[a-z0-9_-]{1,120}$)"},
  };
  // A new engine for each case keeps one setup from leaking into the next. The good key is added
  // first so that setup can alter it.
  for (const Case& c : cases) {
    FakeVault v;
    v.AddKey(key);
    v.With(c.setup);
    Transit t(v.addr, "", std::string(kToken), nullptr);
    auto att = t.Attest(ctx);
    ASSERT_FALSE(att) << c.name;
    EXPECT_TRUE(Is(att.error(), kErrCustodyFloor)) << c.name;
    EXPECT_EQ(att.error().text(), "signer: custody floor not met: " + c.want) << c.name;
    // Only the bad listed name contains "CA" in capitals, so no path may contain it. The good key
    // and "sys/capabilities-self" are in lower case.
    for (const FakeVault::Seen& s : v.Requests())
      EXPECT_EQ(s.path.find("CA"), std::string::npos) << c.name << ": sent " << s.path;
  }

  // The engine refuses this token with 403 on the first request, so the failure is reported by the
  // health step.
  Transit wrong_token(vault.addr, "", "hvs.other", nullptr);
  auto att = wrong_token.Attest(ctx);
  ASSERT_FALSE(att);
  EXPECT_EQ(att.error().text(),
            "signer: custody floor not met: vault unreachable: transit: GET sys/health: HTTP 403");
}

TEST_F(TransitAttestTest, ARedirectIsAnErrorAndNotFollowed) {
  Elsewhere other;
  for (int code : {301, 302, 307, 308}) {
    vault.With([&](FakeVault& v) {
      // Capturing by reference is enough, because Attest has returned before the loop moves on to
      // the next code.
      v.inject = [&](const net::Request&) { return Redirect(code, other.url + "/v1/sys/health"); };
    });
    auto att = transit.Attest(ctx);
    ASSERT_FALSE(att) << code;
    EXPECT_EQ(att.error().text(),
              "signer: custody floor not met: vault unreachable: transit: GET sys/health: HTTP " +
                  std::to_string(code));
  }
  // The error text alone would not prove that nothing reached the target; the count does.
  EXPECT_EQ(other.Hits(), 0);
}

// With the server closed there is no HTTP status, and the client's own error follows the custody
// prefix. Only its start is compared, since the rest depends on the system.
TEST_F(TransitAttestTest, UnreachableVault) {
  vault.Close();
  auto att = transit.Attest(ctx);
  ASSERT_FALSE(att);
  EXPECT_TRUE(Is(att.error(), kErrCustodyFloor));
  EXPECT_TRUE(
      att.error().text().starts_with("signer: custody floor not met: vault unreachable: Get \"" +
                                     vault.addr + "/v1/sys/health\": "))
      << att.error().text();
}

// Keys made and used through the engine, with records on a real database.
class TransitKeysTest : public store::db::qtest::QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    // When the base fixture skips or fails, the optionals below stay empty and the setup ends
    // here.
    if (IsSkipped() || HasFatalFailure()) return;
    org = ParsedOrg(NewOrg());
    records.emplace(&*signer_);
    // transit keeps a pointer to the object inside records, so records must be filled first and
    // not be replaced afterwards.
    transit.emplace(vault.addr, "", std::string(kToken), &*records);
  }
  // A new key of the org and its record.
  KeyRecord NewKey(const std::optional<OrgID>& of_org, std::string_view cls) {
    // Generate receives the org as an argument, while the lookup takes it from the context, hence
    // WithOrg only for GetKey.
    auto made = transit->Generate(ctx, cls, of_org);
    EXPECT_TRUE(made) << made.error().text();
    // A failed step yields an empty record, after the EXPECT has already marked the test as
    // failed.
    if (!made) return {};
    auto rec = records->GetKey(WithOrg(ctx, of_org), made->first);
    EXPECT_TRUE(rec) << rec.error().text();
    return rec ? *rec : KeyRecord{};
  }

  // Declaration order matters at the end: transit is destroyed before the records and the engine
  // it was using.
  std::optional<OrgID> org;  // from SetUp
  FakeVault vault;
  std::optional<StoreRecords> records;
  std::optional<Transit> transit;
  const Bytes message = ToBytes("a message to sign");
};

// Follows one key from creation to a verified signature, once for an org and once without one, and
// then checks the exact requests that took place.
TEST_F(TransitKeysTest, GenerateSignAndPublic) {
  struct Case {
    std::optional<OrgID> org;
    std::string_view cls;
    std::string prefix;
  } cases[] = {
      {org, "ca", "korvel-" + Scope(org->Text()) + "-ca-"},
      {std::nullopt, "registry-allocator", "korvel-instance-allocator-"},
  };
  for (const Case& c : cases) {
    // The engine is shared by both cases, so each case counts its requests from this point.
    const size_t before = vault.Requests().size();
    auto made = transit->Generate(ctx, c.cls, c.org);
    ASSERT_TRUE(made) << made.error().text();
    const auto& [ref, pub] = *made;
    EXPECT_EQ(RefClass(ref), c.cls);
    const Context in_org = WithOrg(ctx, c.org);
    auto rec = records->GetKey(in_org, ref);
    ASSERT_TRUE(rec) << rec.error().text();
    const std::string name = rec->TransitPath;
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    // Compares the whole record, so an unexpected value in any field that operator== covers fails
    // the test.
    EXPECT_EQ(*rec, (KeyRecord{.Ref = ref,
                               .Org = c.org,
                               .Class = std::string(c.cls),
                               .Backend = "transit",
                               .Public = pub,
                               .TransitPath = name}));
    // The recorded public key must be that of the engine's version 1, not merely one that verifies
    // some signature.
    vault.With([&](FakeVault& v) { EXPECT_EQ(v.keys.at(name).versions[0].Public().Raw(), pub); });
    EXPECT_EQ(*transit->Public(in_org, ref), pub);

    auto sig = transit->Sign(in_org, ref, message);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_TRUE(crypto::PublicKey::Ed25519(pub)->VerifyEd25519(message, *sig));

    const std::vector<FakeVault::Seen> seen = vault.Requests();
    // Create, read back and sign make three. Public was called as well but adds none, because it
    // answers from the record.
    ASSERT_EQ(seen.size(), before + 3);
    const FakeVault::Seen &create = seen[before], &read = seen[before + 1],
                          &sign = seen[before + 2];
    EXPECT_EQ(create.method + " " + create.path, "POST /v1/transit/keys/" + name);
    // Compared as text, so this also fixes the order of the members, which FakeVault's own check
    // leaves open.
    EXPECT_EQ(create.body,
              R"({"type":"ed25519","exportable":false,"allow_plaintext_backup":false})");
    EXPECT_EQ(create.content_type, "application/json");
    EXPECT_EQ(read.method + " " + read.path, "GET /v1/transit/keys/" + name);
    EXPECT_EQ(read.content_type, "");
    EXPECT_EQ(sign.method + " " + sign.path, "POST /v1/transit/sign/" + name);
    EXPECT_EQ(sign.body, R"({"input":")" + StdB64Encode(message) + R"("})");
    for (const FakeVault::Seen* s : {&create, &read, &sign}) EXPECT_EQ(s->token, kToken);
  }
}

// Covers failures during Generate: a key the engine made differently, an unusable public key,
// refused requests and a name outside the pattern.
TEST_F(TransitKeysTest, GenerateRefusals) {
  auto changed = [](std::function<void(FakeVault::Key&)> f) {
    return [f](FakeVault& v) { v.on_create = f; };
  };
  // Selecting by method hits one step: POST breaks the create, while GET lets the create succeed
  // and breaks the read after it.
  auto status = [](std::string method, int code) {
    return [method, code](FakeVault& v) {
      v.inject = [method, code](const net::Request& r) -> std::optional<net::Response> {
        if (r.method != method) return std::nullopt;
        return JsonAnswer(code, {{"errors", {"no"}}});
      };
    };
  };
  // A latest version of 7 fails because only "1" exists, and 31 bytes is one short of an Ed25519
  // public key.
  struct Case {
    const char* name;
    std::function<void(FakeVault&)> setup;
    std::string want;  // "%s" stands for the key's name
  } cases[] = {
      {"made exportable", changed([](FakeVault::Key& k) { k.exportable = true; }),
       "signer: custody floor not met: transit key %s is ed25519, exportable=true, plaintext "
       "backup=false"},
      {"of another type", changed([](FakeVault::Key& k) { k.type = "rsa-2048"; }),
       "signer: custody floor not met: transit key %s is rsa-2048, exportable=false, plaintext "
       "backup=false"},
      {"latest version missing", changed([](FakeVault::Key& k) { k.latest = 7; }),
       "transit: bad public key"},
      {"short public key",
       changed([](FakeVault::Key& k) { k.public_b64 = StdB64Encode(Bytes(31, 2)); }),
       "transit: bad public key"},
      {"public key not base64", changed([](FakeVault::Key& k) { k.public_b64 = "%%%"; }),
       "transit: bad public key"},
      {"create refused", status("POST", 503), "transit: POST transit/keys/%s: HTTP 503"},
      {"read refused", status("GET", 500), "transit: GET transit/keys/%s: HTTP 500"},
  };
  for (const Case& c : cases) {
    vault.With([&](FakeVault& v) {
      // Both hooks are cleared before setup, since the engine is shared and an earlier case's hook
      // would still be active.
      v.inject = nullptr;
      v.on_create = nullptr;
      c.setup(v);
    });
    auto made = transit->Generate(ctx, "ca", org);
    ASSERT_FALSE(made) << c.name;
    // The name is random, so it is taken from the last request. Create and read paths both end in
    // it, whichever step failed.
    const std::string path = vault.Requests().back().path;
    const std::string name = path.substr(path.rfind('/') + 1);
    std::string want = c.want;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, name);
    EXPECT_EQ(made.error().text(), want) << c.name;
  }

  // The class puts "/" and "." into the name. The unchanged request count proves that the refusal
  // comes before anything is sent.
  const size_t sent = vault.Requests().size();
  auto bad_class = transit->Generate(ctx, "c/../x", org);
  ASSERT_FALSE(bad_class);
  EXPECT_TRUE(bad_class.error().text().starts_with(
      fmt::format(R"(transit: key name "korvel-{}-c/../x-)", Scope(org->Text()))))
      << bad_class.error().text();
  EXPECT_TRUE(bad_class.error().text().ends_with(R"(" is outside ^korvel-[a-z0-9_-]{1,120}$)"));
  EXPECT_EQ(vault.Requests().size(), sent);
}

// One key serves all cases, and only the engine's answer to the sign request changes. The first
// case is accepted, the others must give their exact error.
TEST_F(TransitKeysTest, SignChecksTheAnswer) {
  const KeyRecord k = NewKey(org, "anchor");
  const Context in_org = WithOrg(ctx, org);
  const std::string sign_path = "transit/sign/" + k.TransitPath;
  // A genuine signature over the same message by an unrelated key. It passes the format and length
  // checks, so only the verification can refuse it.
  const std::string other_sig =
      StdB64Encode(*crypto::PrivateKey::Generate(crypto::KeyType::kEd25519)->SignEd25519(message));
  auto format = [](std::function<std::string(const std::string&)> f) {
    return
        [f](FakeVault& v) { v.sign_format = [f](const std::string& s, size_t) { return f(s); }; };
  };
  auto status = [](int code) {
    return [code](FakeVault& v) {
      v.inject = [code](const net::Request& r) -> std::optional<net::Response> {
        // Only sign requests are disturbed; other paths still get the engine's normal answer.
        if (!r.path.starts_with("/v1/transit/sign/")) return std::nullopt;
        return JsonAnswer(code, {{"errors", {"busy"}}});
      };
    };
  };
  struct Case {
    const char* name;
    std::function<void(FakeVault&)> setup;
    std::string want;  // empty: accepted
  } cases[] = {
      {"any version word", format([](const std::string& s) { return "vault:v2:" + s; }), ""},
      {"two parts", format([](const std::string& s) { return "vault:" + s; }),
       "transit: unexpected signature format"},
      {"four parts", format([](const std::string& s) { return "vault:v1:" + s + ":x"; }),
       "transit: unexpected signature format"},
      {"another first part", format([](const std::string& s) { return "vlt:v1:" + s; }),
       "transit: unexpected signature format"},
      {"no signature", format([](const std::string&) { return std::string(); }),
       "transit: unexpected signature format"},
      {"not base64", format([](const std::string&) { return std::string("vault:v1:!!!!"); }),
       "transit: bad signature"},
      {"63 bytes",
       format([](const std::string&) { return "vault:v1:" + StdB64Encode(Bytes(63, 1)); }),
       "transit: bad signature"},
      {"another key's signature",
       format([&](const std::string&) { return "vault:v1:" + other_sig; }),
       "transit: the vault's signature doesn't verify under the recorded key"},
      {"rotated inside the engine",
       [&](FakeVault& v) {
         // The engine now signs with version 2 while the record still holds the public key of
         // version 1, so verification must fail.
         v.keys[k.TransitPath].versions.push_back(
             *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519));
       },
       "transit: the vault's signature doesn't verify under the recorded key"},
      {"429", status(429), "transit: POST " + sign_path + ": HTTP 429"},
      {"502", status(502), "transit: POST " + sign_path + ": HTTP 502"},
  };
  for (const Case& c : cases) {
    vault.With([&](FakeVault& v) {
      auto& versions = v.keys[k.TransitPath].versions;
      // Drops a version added by an earlier case, leaving the one whose public key is in the
      // record.
      versions.resize(1);
      v.sign_format = nullptr;
      v.inject = nullptr;
      c.setup(v);
    });
    auto sig = transit->Sign(in_org, k.Ref, message);
    if (c.want.empty()) {
      ASSERT_TRUE(sig) << c.name << ": " << sig.error().text();
      // Verified again here against the recorded key, independently of the backend's own check.
      EXPECT_TRUE(crypto::PublicKey::Ed25519(k.Public)->VerifyEd25519(message, *sig)) << c.name;
    } else {
      ASSERT_FALSE(sig) << c.name;
      EXPECT_EQ(sig.error().text(), c.want) << c.name;
    }
  }
}

TEST_F(TransitKeysTest, SignRedirectIsNotFollowed) {
  // Made before inject is set, so the create request is not redirected as well.
  const KeyRecord k = NewKey(std::nullopt, "controller");
  Elsewhere other;
  vault.With([&](FakeVault& v) {
    v.inject = [&](const net::Request& r) -> std::optional<net::Response> {
      if (r.method != "POST") return std::nullopt;
      // Status 307 keeps the method and body when followed, so a client that followed it would
      // repeat the whole sign request at the other server.
      return Redirect(307, other.url + r.path);
    };
  });
  auto sig = transit->Sign(ctx, k.Ref, message);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().text(), "transit: POST transit/sign/" + k.TransitPath + ": HTTP 307");
  EXPECT_EQ(other.Hits(), 0);
}

// Records are stored directly, without Generate, to give Sign paths that Generate would never have
// written.
TEST_F(TransitKeysTest, SignSendsNoPathOutsideThePattern) {
  struct Case {
    const char* name;
    std::string backend, path;
  } cases[] = {
      {"a slash", "transit", "korvel-a/../../sys/raw"},
      {"upper case", "transit", "korvel-Org-CA"},
      {"no prefix", "transit", "org-ca"},
      {"an envelope key", "envelope", ""},
  };
  for (const Case& c : cases) {
    KeyRecord rec{.Ref = NewRef("ca"),
                  .Org = org,
                  .Class = "ca",
                  .Backend = c.backend,
                  .Public = Bytes(32, 4),
                  .TransitPath = c.path};
    // The envelope case has no transit path and carries sealed bytes instead. Sign must refuse it
    // as a key that is not its own.
    if (c.backend == "envelope") rec.Sealed = Bytes(60, 1);
    ASSERT_TRUE(records->PutKey(ctx, rec)) << c.name;
    auto sig = transit->Sign(WithOrg(ctx, org), rec.Ref, message);
    ASSERT_FALSE(sig) << c.name;
    EXPECT_TRUE(Is(sig.error(), kErrNoSuchKey)) << c.name << ": " << sig.error().text();
  }
  // A reference without any record gives the same error as the unusable records above.
  auto unknown = transit->Sign(WithOrg(ctx, org), NewRef("ca"), message);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kErrNoSuchKey));
  // Nothing in this test may reach the engine, and the fixture's setup sends nothing either, so
  // the list must be completely empty.
  EXPECT_TRUE(vault.Requests().empty());
}

}  // namespace
}  // namespace korvel::signer
