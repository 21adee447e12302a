// "set" writes per second from 8 writers on 8 zones:
// - through the publish API's handler, called directly: the envelope sealed
//   by the writer's controller key, authentication against a folded
//   registry and the org's trust document, the apply transaction under the
//   zone lock, and one PowerDNS PATCH (each zone checked once, then trusted);
// - bare PATCHes of the same record sets sent straight to the same PowerDNS.
// Each write changes the record set (a new generation and value), so none
// is a repeat. PowerDNS keeps its zones in a database of the scratch
// cluster: with sqlite, concurrent writes fail with 500 while another one is
// under way, the bare PATCHes included. Needs KORVEL_TEST_PG, pdns_server
// and its PostgreSQL backend.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "dnsauth/powerdns.h"
#include "dnsauth/server.h"
#include "dnsauth/testing/pdns.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "registry/fold.h"
#include "registry/testing/log.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::dnsauth {
namespace {

constexpr int kWriters = 8;
constexpr std::string_view kDomain = "bench.example.test";

struct Env {
  std::unique_ptr<testing::PowerDNSServer> pdns;
  std::shared_ptr<store::Store> db;
  registry::testing::Log log;
  std::shared_ptr<const registry::State> state;
  std::shared_ptr<protocol::Ed25519Signer> ctl = protocol::testing::SeededEd25519(61);
  std::vector<Bytes> trust;  // per writer
  std::unique_ptr<Server> srv;
  std::unique_ptr<PowerDNS> bare;
  std::atomic<int64_t> gen{1};
  std::string error;
};

// The folded registry the benchmark made, read as the server reads its own.
class FixedRegistry final : public RegistrySource {
 public:
  explicit FixedRegistry(std::shared_ptr<const registry::State> state) : state_(std::move(state)) {}
  Result<std::shared_ptr<const registry::State>> Read(const Context&) const override {
    return state_;
  }

 private:
  std::shared_ptr<const registry::State> state_;
};

std::string OrgOf(int i) { return fmt::format("org_w{}", i); }
std::string HandleOf(int i) { return fmt::format("w{}", i); }
std::string ZoneOf(int i) { return fmt::format("w{}.{}", i, kDomain); }

Env* Setup() {
  // Destroyed at exit, which stops its PowerDNS.
  static std::unique_ptr<Env> env = [] {
    auto e = std::make_unique<Env>();
    if (store::testing::ServerUrl().empty()) {
      e->error = "KORVEL_TEST_PG is not set";
      return e;
    }
    auto p = testing::PowerDNSServer::Start(store::testing::ServerUrl());
    if (!p) {
      e->error = p.error().text();
      return e;
    }
    e->pdns = std::move(*p);
    auto d = store::testing::NewDatabase();
    if (!d) {
      e->error = d.error().text();
      return e;
    }
    auto s = store::Store::Open(Context::Background(), d->control_url);
    if (!s) {
      e->error = s.error().text();
      return e;
    }
    e->db = std::make_shared<store::Store>(std::move(*s));

    using registry::testing::Payload;
    e->log.Append(e->log.Next(registry::kTypeParentBlock, "korvel",
                              Payload(registry::ParentBlockPayload{"fd14::/16", {}, {}})));
    for (int i = 0; i < kWriters; ++i) {
      e->log.Append(e->log.OrgStatement(OrgOf(i), HandleOf(i)));
      e->log.Append(e->log.Next(
          registry::kTypeAllocation, OrgOf(i),
          Payload(registry::AllocationPayload{fmt::format("fd14:4fb8:{:x}::/48", 0x30 + i)})));
    }
    auto folded = registry::Fold(e->log.In());
    if (!folded) {
      e->error = folded.error().text();
      return e;
    }
    auto st = std::make_shared<registry::State>(std::move(*folded));
    for (auto& [id, o] : st->orgs)
      o.zone = registry::ZonePayload{fmt::format("{}.{}", o.handle, kDomain), {}, ""};
    e->state = st;
    for (int i = 0; i < kWriters; ++i) {
      const protocol::Signer& owner = e->log.OwnerKey(OrgOf(i));
      protocol::TrustDoc doc;
      doc.pv = 1;
      doc.org = OrgOf(i);
      doc.epoch = 1;
      protocol::PublicKey a = owner.Public(), c = e->ctl->Public();
      doc.anchor = protocol::TrustKeyOf(a.Alg, a.Raw, Time{});
      doc.controller.id = "ctl";
      doc.controller.keys = {protocol::TrustKeyOf(c.Alg, c.Raw, Time{})};
      doc.not_before = "2026-01-01T00:00:00Z";
      auto env = protocol::Seal(owner, "trust", json::Marshal(doc), false);
      e->trust.push_back(ToBytes(env->Marshal()));
    }

    e->srv = std::make_unique<Server>();
    e->srv->DB = e->db;
    e->srv->Registry = std::make_shared<FixedRegistry>(e->state);
    e->srv->Backend_ = std::make_shared<PowerDNS>(
        PowerDNS::Options{.URL = e->pdns->api_url, .Key = e->pdns->api_key});
    e->srv->SplashA = {"192.0.2.7"};
    e->srv->NS = {"ns1.bench.example.test", "ns2.bench.example.test"};
    e->srv->ZoneDomain = std::string(kDomain);
    e->srv->MaxWritesPerMin = int64_t{1} << 40;  // the rate isn't what is measured
    e->bare = std::make_unique<PowerDNS>(
        PowerDNS::Options{.URL = e->pdns->api_url, .Key = e->pdns->api_key});
    for (int i = 0; i < kWriters; ++i)
      if (Status z = e->bare->EnsureZone(Context::Background(), ZoneOf(i), e->srv->NS); !z) {
        e->error = z.error().text();
        return e;
      }
    return e;
  }();
  return env.get();
}

void BM_HandlerSet(benchmark::State& state) {
  Env* e = Setup();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  const int i = state.thread_index();
  net::Handler h = e->srv->Handler();
  int64_t n = 0;
  for (auto _ : state) {
    Req r;
    r.pv = 1;
    r.op = "set";
    r.zone = ZoneOf(i);
    r.org = OrgOf(i);
    r.label = "www";
    r.type = "AAAA";
    r.values = {fmt::format("fd14:4fb8:{:x}::{:x}", 0x30 + i, 1 + (n++ % 4096))};
    r.published_gen = e->gen.fetch_add(1);
    r.ts = UnixMilli(Now());
    r.nonce = fmt::format("w{}-{}", i, r.published_gen);
    r.trust = e->trust[i];
    auto env = protocol::Seal(*e->ctl, kPurpose, json::Marshal(r), false);
    net::Request req{
        .method = "POST", .path = fmt::format("/v1/dns/{}/rrsets", r.zone), .body = env->Marshal()};
    net::Response resp = h(req);
    if (resp.status != 200) {
      state.SkipWithError(resp.body.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePatch(benchmark::State& state) {
  Env* e = Setup();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  const int i = state.thread_index();
  int64_t n = 0;
  for (auto _ : state) {
    std::vector<std::string> values{
        fmt::format("fd14:4fb8:{:x}::{:x}", 0x30 + i, 1 + (n++ % 4096))};
    if (Status st = e->bare->SetRRSet(Context::Background(), ZoneOf(i), "www", "AAAA", 300, values);
        !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HandlerSet)->Threads(kWriters)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BarePatch)->Threads(kWriters)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace korvel::dnsauth
