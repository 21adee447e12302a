// Test-only: the device API on loopback over a suite database and the real
// signer (one installation per suite). Each test gets a started Server
// (Serve puts a new one, built from other deps, behind the same listener),
// an org made by CreateOrg (anchor, active CA, trust document epoch 0), a
// device join code of it, and machines: real protocol clients with their own
// Ed25519 keys, pinned to the org's current trust document. Helpers seed
// devices as rows for operations that start from an enrolled device, and
// post raw bodies for the frame's own checks. Used from a test's own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/init_access.h"
#include "core/core.h"
#include "core/edge/init_edge.h"
#include "core/fleet/codes.h"
#include "core/org/create.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "core/org/trust.h"
#include "deviceapi/server.h"
#include "net/client.h"
#include "net/server.h"
#include "protocol/client/client.h"
#include "protocol/codes.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/replay.h"
#include "protocol/trust.h"

namespace korvel::deviceapi::testing {

using core::testing::Err;

// One machine: its key, its counter and its protocol client.
struct Machine {
  std::shared_ptr<const protocol::Ed25519Signer> key;
  std::shared_ptr<protocol::DeviceCounter> counter;
  std::unique_ptr<protocol::client::Client> client;
  std::string org;

  std::string Kid() const { return key->Public().Kid(); }
  // The common part of a fresh request for op.
  protocol::ReqCommon Common(std::string_view op) const { return client->Common(op); }
  template <class T>
  protocol::client::ClientOutcome Do(const Context& ctx, std::string_view op, const T& body) {
    return client->Do(ctx, op, body);
  }
};

// Log lines captured while a LogCapture lives.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink(
        [](void* self, std::string_view line) {
          auto* me = static_cast<LogCapture*>(self);
          std::lock_guard l(me->mu_);
          me->lines_.emplace_back(line);
        },
        this);
  }
  ~LogCapture() { SetLogSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // The captured lines that contain `part`.
  std::vector<std::string> With(std::string_view part) {
    std::vector<std::string> out;
    for (const std::string& l : Lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An org fixture with one signer for the suite and the device API served
// on loopback.
class DeviceAPIFixture : public core::testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    if (HasFatalFailure()) return;
    core.Now = korvel::Clock();  // the signer's clock is the wall clock
    Status init = core::Init(core, ctx);
    ASSERT_TRUE(init) << Err(init);
    core::InitAccess(core);
    core::InitEdge(core);
    Serve();
    http = std::make_unique<net::HttpServer>(
        DeviceServerOptions(),
        [this](const net::Request& r, net::Responder w) { (*Served())(r, std::move(w)); });
    auto port = http->ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(port) << Err(port);
    base = fmt::format("http://127.0.0.1:{}", *port);
    raw = std::make_shared<net::HttpClient>(net::ClientOptions{.base_url = base});
    transport = std::make_shared<net::HttpClient>(net::ClientOptions{});
    org = NewSignedOrg();
    ASSERT_FALSE(org.empty());
    code = NewCode(org);
    ASSERT_FALSE(code.empty());
  }
  void TearDown() override {
    if (http) http->Close();
    http.reset();
    servers_.clear();
    OrgFixture::TearDown();
  }

  core::testing::SignerPart live_signer{*this, core,
                                        core::testing::SignerPart::Installation::kSuite};

  // A new org made by CreateOrg: its anchor, active CA and trust document
  // epoch 0 come from the signer.
  std::string NewSignedOrg(std::optional<IPPrefix> v4 = std::nullopt) {
    auto made = core::CreateOrg(core, ctx,
                                {.handle = fmt::format("dx{}", Serial()),
                                 .v4_prefix = v4,
                                 .Actor = "operator:local",
                                 .OwnerLess = true});
    EXPECT_TRUE(made) << Err(made);
    return made ? made->id : "";
  }

  // A join code of the org (device kind unless told); edit changes the
  // request first.
  std::string NewCode(const std::string& of, std::string_view kind = "device",
                      const std::function<void(core::MintCodeReq&)>& edit = nullptr) {
    core::MintCodeReq req{.org = ParsedOrg(of),
                          .kind = std::string(kind),
                          .Actor = "operator:local",
                          .ActorRole = core::CallerRole::Operator()};
    if (edit) edit(req);
    auto minted = core::MintCode(core, ctx, req);
    EXPECT_TRUE(minted) << Err(minted);
    return minted ? minted->code : "";
  }

  // The org's current trust document envelope.
  Bytes TrustEnvelope(const std::string& of) {
    auto cur = core::CurrentTrustOf(core, ctx, ParsedOrg(of));
    EXPECT_TRUE(cur) << Err(cur);
    return cur ? cur->envelope : Bytes{};
  }
  int64_t TrustEpoch(const std::string& of) {
    return std::stoll(Value(
        fmt::format("SELECT epoch FROM trust_docs WHERE org_id = '{}' AND state = 'current'", of)));
  }

  // A machine of the org with a fresh key, pinned to the org's current
  // trust document. Its requests start at counter 1.
  Machine NewMachine(const std::string& of = "") {
    std::string o = of.empty() ? org : of;
    Machine m;
    Bytes seed = RandomBytes(32);
    std::array<uint8_t, 32> s{};
    std::copy(seed.begin(), seed.end(), s.begin());
    m.key = std::make_shared<const protocol::Ed25519Signer>(protocol::Ed25519KeyFromSeed(s));
    m.counter = std::make_shared<protocol::DeviceCounter>(0);
    m.org = o;
    protocol::TrustState trust;
    Bytes env = TrustEnvelope(o);
    auto parsed = protocol::ParseTrustDoc(AsText(env));
    EXPECT_TRUE(parsed) << Err(parsed);
    if (parsed) {
      trust.org = o;
      trust.pinned_anchor = parsed->doc.anchor.kid;
      auto ev = trust.Evaluate(AsText(env), Clock());
      EXPECT_TRUE(ev) << Err(ev);
      if (ev) trust = ev->state;
    }
    m.client = std::make_unique<protocol::client::Client>(protocol::client::ClientConfig{
        .HTTP = transport,
        .BaseURL = base,
        .Key = m.key,
        .Counter = m.counter,
        .Org = o,
        .Aud = core.ControllerID,
        .Trust = std::move(trust),
    });
    return m;
  }

  // Registers the machine's key as a row, as enrolment would; kind is
  // "", "tpm", "software" or "browser" ("" stores none).
  void SeedKey(const Machine& m, std::string_view kind = "") {
    protocol::PublicKey pub = m.key->Public();
    std::string stored_kind = kind.empty() ? "NULL" : fmt::format("'{}'", kind);
    Sql(fmt::format(
        "INSERT INTO identity_keys (kid, alg, pub, kind) VALUES ('{}', '{}', '\\x{}', {}) "
        "ON CONFLICT (kid) DO NOTHING",
        pub.Kid(), pub.Alg, HexEncode(pub.Raw), stored_kind));
  }

  // A device of the machine's org bound to its key (registered here), as
  // enrolment leaves it: status and kind as given, an address in the org's
  // devices prefix, no certificate. extra is SQL "col = value, ..." set after. Its id.
  std::string SeedDevice(const Machine& m, std::string_view status = "active",
                         std::string_view kind = "endpoint", std::string_view extra = "") {
    SeedKey(m);
    std::string id = NewID("dev");
    int n = Serial() % 60000 + 2;
    Sql(
        fmt::format("INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub) "
                    "SELECT '{0}', '{1}', '{2}', '{3}', '{0}', '{4}', "
                    "set_masklen(network(prefix) + {5}, 128), '\\x{6}' FROM prefixes "
                    "WHERE org_id = '{1}' AND purpose = 'devices'",
                    id, m.org, m.Kid(), kind, status, n, HexEncode(RandomBytes(32))));
    if (!extra.empty()) Sql(fmt::format("UPDATE devices SET {} WHERE id = '{}'", extra, id));
    return id;
  }

  // An active device as enrolment with the fixture's code leaves it, so
  // that its first check-in is issued a certificate.
  std::string ActiveDevice(Machine& m, std::string_view kind = "endpoint",
                           std::string_view extra = "", std::string_view with_code = "") {
    auto hash = protocol::HashCode(with_code.empty() ? code : with_code);
    EXPECT_TRUE(hash);
    std::string hex = HexEncode(*hash);
    std::string set = fmt::format("join_code = '\\x{}'", hex);
    if (!extra.empty()) set += ", " + std::string(extra);
    std::string id = SeedDevice(m, "active", kind, set);
    Sql(fmt::format("UPDATE join_codes SET used = 1 WHERE hash = '\\x{}'", hex));
    return id;
  }

  // The key's stored counter high-water mark.
  int64_t Hwm(const Machine& m) {
    return std::stoll(
        Value(fmt::format("SELECT ctr_hwm FROM identity_keys WHERE kid = '{}'", m.Kid())));
  }

  // A request record sealed as the machine would ("dev-req"; with pub for
  // the operations whose key introduces itself, or as told).
  static std::string Sealed(const Machine& m, std::string_view body, bool with_pub) {
    auto env = protocol::Seal(*m.key, "dev-req", body, with_pub);
    EXPECT_TRUE(env) << Err(env);
    return env ? env->Marshal() : "";
  }

  // Posts a raw body to a path of the device API.
  net::Response Post(std::string_view path, std::string body, std::string_view method = "POST") {
    net::ClientRequest req{.method = std::string(method), .path = std::string(path)};
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto got = raw->Do(ctx, req);
    EXPECT_TRUE(got) << Err(got);
    return got ? *got : net::Response{.status = 0};
  }

  // The service clock.
  Time Clock() const { return core::Clock(core); }

  // Serves a new server over the fixture's core behind the same listener,
  // its deps edited by each edit given so far in this test, in order, then
  // by edit. The earlier servers are kept until TearDown, for the watches
  // that may still hold them.
  void Serve(std::function<void(ServerDeps&)> edit = nullptr) {
    if (edit) edits_.push_back(std::move(edit));
    ServerDeps deps{.Core = core};
    for (const auto& e : edits_) e(deps);
    servers_.push_back(std::make_unique<Server>(std::move(deps)));
    auto handler = std::make_shared<const net::AsyncHandler>(Handler(*servers_.back()));
    MutexLock lock(served_mu_);
    served_ = std::move(handler);
  }
  // The server being served.
  Server& server() { return *servers_.back(); }

  std::unique_ptr<net::HttpServer> http;
  std::string base;                            // "http://127.0.0.1:<port>"
  std::shared_ptr<net::HttpClient> raw;        // raw posts under base
  std::shared_ptr<net::HttpClient> transport;  // the machines' transport (full URLs)
  std::string org;                             // an org made by CreateOrg
  std::string code;                            // a device join code of org

 private:
  std::shared_ptr<const net::AsyncHandler> Served() {
    MutexLock lock(served_mu_);
    return served_;
  }

  std::vector<std::function<void(ServerDeps&)>> edits_;  // the test thread's
  std::vector<std::unique_ptr<Server>> servers_;         // the test thread's
  Mutex served_mu_;
  std::shared_ptr<const net::AsyncHandler> served_ GUARDED_BY(served_mu_);
};

}  // namespace korvel::deviceapi::testing
