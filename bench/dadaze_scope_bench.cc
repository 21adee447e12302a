// What peer networks cost the engine:
// - Drop/scoped: Firewall::Drop for a partner peer (a foreign CA) whose
//   address lies in a peer network, firewall.peer_requires_ca on: the
//   source check through its network table and the peer network set, the
//   CA scoping of the rules, a connection-tracking miss, and the match of a
//   rule naming its CA (the rule without a CA before it is passed over).
// - Drop/plain: the same rules without peer networks, for a peer of our own
//   CA inside our own networks, admitted by the rule without a CA.
//   Every packet is a new connection in both (the table is fresh for each
//   round of 1,048,576 packets). The aim: scoped within 1.2 times plain.
// - Handshake/scoped and Handshake/plain: one engine closing and re-opening
//   its tunnel to another, one handshake at a time: to a partner whose
//   certificate has one network dropped at each handshake, and to a peer of
//   our own CA without peer networks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "dadaze/engine/engine.h"
#include "dadaze/engine/firewall.h"
#include "dadaze/engine/hostmap.h"
#include "dadaze/engine/testing/fixture.h"
#include "dadaze/engine/testing/memory_device.h"

namespace {

using namespace korvel;
using namespace korvel::dadaze::engine;
using namespace korvel::dadaze::engine::testing;

constexpr size_t kRound = 1 << 20;

struct DropSetup {
  TestCA own = MakeCA(101, "own");
  TestCA partner = MakeCA(102, "partner");
  TestHost me = MakeHost(own, {.name = "me", .networks = {"10.0.0.1/16"}});
  std::shared_ptr<const PKIState> st;
  PrefixTable<bool> own_nets;
  std::string yaml;
  std::unique_ptr<HostInfo> peer;
  std::vector<Packet> packets;

  explicit DropSetup(bool scoped) {
    st = *ReadPKI(*ParseYAML(HostConfig(own.pem + partner.pem, me, "")), Now(), Logger::Discard());
    for (const IPPrefix& n : st->cs->networks) own_nets.Insert(n, true);
    yaml = std::string(scoped ? "tun: {peer_networks: [10.1.0.0/16]}\n" : "") +
           "firewall:\n  inbound:\n    - {port: 22, proto: tcp, host: any}\n"
           "    - {port: any, proto: tcp, ca_sha: " +
           partner.fingerprint + "}\n";
    const TestCA& ca = scoped ? partner : own;
    const char* net = scoped ? "10.1.0.7/16" : "10.0.0.7/16";
    TestHost h = MakeHost(ca, {.name = "peer", .networks = {net}});
    auto pc = std::make_shared<PeerCert>();
    pc->cert = h.cert;
    pc->fingerprint = h.fingerprint;
    pc->issuer = ca.fingerprint;
    pc->ca_name = ca.cert.Name();
    peer = std::make_unique<HostInfo>(1);
    peer->vpn_addrs = {h.cert.Networks()[0].Addr()};
    peer->BuildNetworksScoped(own_nets, peer->vpn_addrs, *pc, true);
    peer->cert = pc;
    // A new connection each: local addresses across our network, remote
    // ports across the range.
    packets.reserve(kRound);
    for (size_t i = 0; i < kRound; ++i) {
      Packet p;
      p.local = IPAddr::V4(
          {10, 0, static_cast<uint8_t>(i >> 16 & 0xff), static_cast<uint8_t>((i >> 8 & 0xff) | 1)});
      p.remote = peer->vpn_addrs[0];
      p.local_port = 22;
      p.remote_port = static_cast<uint16_t>(1024 + (i & 0xff) * 200 + (i >> 24));
      p.proto = kProtoTCP;
      packets.push_back(p);
    }
  }
  std::unique_ptr<Firewall> Fresh() {
    return *Firewall::Build(*ParseYAML(yaml), *st->cs, nullptr, 0, Logger::Discard());
  }
};

void BM_Drop(benchmark::State& state) {
  DropSetup s(state.range(0) == 1);
  const FirewallPeer peer = s.peer->Peer();
  int64_t passed = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Firewall> f = s.Fresh();
    state.ResumeTiming();
    for (const Packet& p : s.packets) passed += f->Drop(p, true, peer, 1) == Verdict::kPass;
    total += static_cast<int64_t>(s.packets.size());
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
  if (passed != total) state.SkipWithError("a packet was dropped");
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) == 1 ? "scoped" : "plain");
}
BENCHMARK(BM_Drop)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(8);

struct Pair {
  TestCA own = MakeCA(103, "own");
  TestCA partner = MakeCA(104, "partner");
  std::shared_ptr<MemoryPipe> pa = std::make_shared<MemoryPipe>(),
                              pb = std::make_shared<MemoryPipe>();
  std::unique_ptr<Control> a, b;
  IPAddr target;

  explicit Pair(bool scoped) {
    const std::string pool = own.pem + partner.pem;
    const char* fw =
        "firewall:\n  outbound: [{port: any, proto: any, host: any}]\n"
        "  inbound: [{port: any, proto: any, host: any}]\n  peer_requires_ca: false\n"
        "handshakes:\n  try_interval: 20ms\nlogging:\n  level: error\n";
    TestHost hb =
        scoped ? MakeHost(partner, {.name = "b", .networks = {"10.1.0.7/16", "192.168.9.7/24"}})
               : MakeHost(own, {.name = "b", .networks = {"10.0.0.7/16"}});
    TestHost ha = MakeHost(own, {.name = "a", .networks = {"10.0.0.1/16"}});
    target = hb.cert.Networks()[0].Addr();
    b = Start(pool, hb, std::string(fw) + (scoped ? "tun: {peer_networks: [10.0.0.0/16]}\n" : ""),
              pb);
    a = Start(pool, ha,
              std::string(fw) + (scoped ? "tun: {peer_networks: [10.1.0.0/16]}\n" : "") +
                  "static_host_map:\n  '" + target.String() +
                  "': ['127.0.0.1:" + std::to_string(b->ListenPort()) + "']\n",
              pa);
  }
  static std::unique_ptr<Control> Start(const std::string& pool, const TestHost& h,
                                        const std::string& extra,
                                        std::shared_ptr<MemoryPipe> pipe) {
    std::shared_ptr<Config> cfg = *LoadConfig(HostConfig(pool, h, extra), Logger::Discard());
    std::unique_ptr<Control> e =
        *Create(cfg, false, "korvel-bench", Logger::Discard(), MemoryFactory(pipe));
    if (!e->Start()) std::abort();
    return e;
  }
};

void BM_Handshake(benchmark::State& state) {
  Pair p(state.range(0) == 1);
  for (auto _ : state) {
    p.a->CloseTunnel(p.target);
    p.a->StartHandshake(p.target);
    while (!p.a->HostFor(p.target)) std::this_thread::yield();
  }
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) == 1 ? "scoped" : "plain");
}
BENCHMARK(BM_Handshake)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
