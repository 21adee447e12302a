#include "dadaze/engine/running_engine.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "base/timefmt.h"
#include "dadaze/engine/engine.h"
#include "dadaze/engine/metrics.h"

namespace korvel::dadaze::engine {
namespace {

constexpr auto kTick = std::chrono::milliseconds(20);
constexpr int64_t kSecond = 1'000'000'000;
constexpr uint64_t kRekeyAt = uint64_t{1} << 62;

Node PeersNode(const Node& root) {
  const Node* n = root.At("tun.peer_networks");
  return n ? *n : Node();
}

// A section without one of its keys, to tell a change of the rest.
Node Without(const Node& root, std::string_view section, std::string_view key) {
  const Node* n = root.Get(section);
  if (n == nullptr) return Node();
  Node out = *n;
  std::erase_if(out.entries, [&](const auto& kv) { return kv.first == key; });
  return out;
}

std::string Joined(const std::vector<IPPrefix>& nets) {
  std::string out;
  for (const IPPrefix& p : nets) {
    if (!out.empty()) out += ' ';
    out += p.String();
  }
  return out;
}

}  // namespace

int MaxSegment(int mtu) {
  // The kernel's TCP segments are 64 KiB. Cut at the tunnel's MTU, with a
  // datagram's header and tag on each piece, that can be a little more
  // than one segmented send takes (52 pieces at MTU 1300, 48 a send): each
  // read then went as a full send and a short one, every system call and
  // packet on the way paid twice. Segments of as many pieces as one send
  // takes, at the smallest payload a piece has (TCP over IPv6 with
  // timestamps), make one read one send. Where a read is far more than one
  // send (a small MTU), smaller segments would only add reads.
  constexpr int kMostHeaders = 72, kUsualHeaders = 52, kKernels = 65536;
  if (mtu <= kMostHeaders) return 0;
  const int per = static_cast<int>(
      UDPConn::SegmentsPerSend(static_cast<size_t>(mtu) + wire::kHeaderSize + wire::kTagSize));
  const int pieces = kKernels / (mtu - kUsualHeaders);
  if (pieces <= per || 2 * pieces >= 3 * per) return 0;
  return per * (mtu - kMostHeaders);
}

std::shared_ptr<const Settings> Engine::settings() const {
  MutexLock lock(settings_mu_);
  return settings_;
}

// Reads every section once, for Create: nothing is kept unless all pass.
Status Engine::ReadAll(const Node& root) {
  std::shared_ptr<const PKIState> st = KORVEL_TRY(ReadPKI(root, Now(), log));
  pki.Set(st);
  KORVEL_TRY(pki.ReloadUnsafeTrustedCAs(root, true, log));
  const CertState& cs = *st->cs;
  TunSettings tun = KORVEL_TRY(ReadTun(root, cs));
  ListenSettings listen = KORVEL_TRY(ReadListen(root));
  std::unique_ptr<Firewall> fw = KORVEL_TRY(Firewall::Build(root, cs, nullptr, 0, log));
  Result<std::vector<IPPrefix>> peers = ParsePeerNetworks(root, cs.networks);
  if (!peers) return Fail(Error::Prefix("Could not parse tun.peer_networks", peers.error()));
  PeerSet peer_set = MakePeerSet(*peers);
  LighthouseSettings lhs = KORVEL_TRY(ReadLighthouse(root, cs, peer_set.get(), log));
  Settings s = KORVEL_TRY(ReadSettings(root, cs));
  for (const IPPrefix& n : cs.networks) own_nets_.Insert(n, true);
  tun_ = std::move(tun);
  listen_ = std::move(listen);
  lh = std::make_unique<LightHouse>(*this, std::move(lhs), std::move(peer_set));
  fw_peers_ = lh_peers_ = PeersNode(root);
  log.SetConfigured(s.level);
  message_metrics_ = s.message_metrics;
  {
    MutexLock l(settings_mu_);
    settings_ = std::make_shared<const Settings>(std::move(s));
  }
  data.SetFirewall(std::move(fw));
  applied_ = root;
  return Ok();
}

Result<std::shared_ptr<Engine>> Engine::Create(std::shared_ptr<Config> config, bool test,
                                               std::string build, Logger logger,
                                               DeviceFactory factory) {
  RegisterEngineMetrics();
  std::shared_ptr<Engine> e(new Engine(config, std::move(build), logger.Fork()));
  e->test_ = test;
  std::shared_ptr<const Node> root = config->Root();
  // No other thread sees the engine yet: the lock is for the analysis.
  ReleasableMutexLock lock(e->run_mu_);
  KORVEL_TRY(e->ReadAll(*root));
  if (test) return e;

  std::unique_ptr<UDPConn> conn = KORVEL_TRY(UDPConn::Listen(e->listen_.host, e->listen_.port));
  const std::string listening = conn->Local().String();
  e->data.SetSocket(std::move(conn));
  const CertState& cs = *e->pki.State()->cs;
  DeviceSpec spec{cs.networks, e->tun_.dev, e->tun_.mtu, e->tun_.routes};
  // Each queue's reader seals what its flows send and writes what they
  // receive, and the flows spread over the queues, so each core carries its
  // share (DeviceQueues); more queues than the flows a gateway carries at
  // once buy nothing.
  e->queues_ = static_cast<int>(DeviceQueues(UsableCores()));
  spec.queues = e->queues_;
  spec.max_segment = MaxSegment(e->tun_.mtu);
  if (factory) {
    Result<std::unique_ptr<Device>> d = factory(spec);
    if (!d) return Fail(Error::Prefix("device", d.error()));
    e->dev.SetDevice(std::move(*d), e->tun_.mtu);
  } else if (!e->tun_.disabled) {
    std::unique_ptr<Tun> t = KORVEL_TRY(Tun::Open(spec));
    e->tun_dev_ = t.get();
    e->dev.SetDevice(std::move(t), e->tun_.mtu);
  }
  lock.Release();
  std::weak_ptr<Engine> weak = e;
  e->handler_ = config->AddHandler([weak](const Node& root) -> Status {
    std::shared_ptr<Engine> self = weak.lock();
    if (!self) return Ok();
    return self->ApplyReload(root);
  });
  e->log.Info("Engine created", {{"build", e->build_},
                                 {"cert", cs.cert.Name()},
                                 {"networks", Joined(cs.networks)},
                                 {"listen", listening},
                                 {"device", e->dev.device() ? e->dev.device()->Name() : "none"}});
  return e;
}

Engine::~Engine() { Stop(); }

Status Engine::Start() {
  MutexLock lock(run_mu_);
  if (test_) return Fail("engine: a configuration test doesn't start");
  if (state_.load() != kStateCreated) return Fail("engine: already started or stopped");
  Device* device = dev.device();
  if (device) KORVEL_TRY(device->Activate());
  started_ = true;
  state_ = kStateRunning;
  // A reader per queue where the device has them; a queue that can't be
  // had leaves the readers there are.
  if (device && device->SupportsMultiqueue())
    for (int i = 1; i < queues_; ++i) {
      Result<std::unique_ptr<Device>> q = device->NewMultiQueueReader();
      if (!q) {
        log.Fault(Level::kWarn, "A further device queue failed", q.error());
        break;
      }
      dev.AddQueue(std::move(*q));
    }
  // Every thread's buffers are allocated before it starts: a start that
  // returned leaves the engine nothing more to allocate until traffic comes.
  dev.StartWriters();
  dev.AllocateReaders();
  recv.AllocateReaders();
  udp_thread_ = std::thread([this, c = data.Socket()] { recv.UDPReader(c); });
  const size_t queues = dev.Readers().size();
  for (size_t q = 0; q < queues; ++q)
    for (size_t i = 0; i < dev.QueueReaders(q); ++i)
      dev_threads_.emplace_back([this, q, i] { dev.DeviceReader(q, i); });
  timer_frame_ = std::make_unique<Frame>();
  timer_thread_ = std::thread([this, f = timer_frame_.get()] {
    const FrameScope scope(*f);
    Timers();
  });
  log.Info("Engine started", {{"build", build_}});
  return Ok();
}

void Engine::Stop() {
  if (handler_ != 0) {
    // Outside run_mu_: a reload holds the configuration's lock while it
    // waits for run_mu_.
    config_->RemoveHandler(handler_);
    handler_ = 0;
  }
  MutexLock lock(run_mu_);
  const int st = state_.load();
  if (st == kStateStopped || st == kStateStopping) return;
  state_ = kStateStopping;
  if (started_)
    for (const HostPtr& h : hosts.Main()) CloseHost(h, true, "the engine stops");
  {
    MutexLock l(timer_mu_);
    stopping_ = true;
  }
  timer_cv_.NotifyAll();
  data.Stop();
  dev.Stop();
  for (std::thread* t : {&udp_thread_, &timer_thread_})
    if (t->joinable()) t->join();
  for (std::thread& t : dev_threads_) t.join();
  dev_threads_.clear();
  dev.JoinWriters();
  dev.ReleaseReaders();
  recv.ReleaseReaders();
  timer_frame_.reset();
  hs.Clear();
  relay.Clear();
  if (lh) lh->Clear();
  (void)hosts.Clear();
  data.ResetSocket();
  dev.ResetDevice();
  tun_dev_ = nullptr;
  state_ = kStateStopped;
  if (started_) log.Info("Engine stopped", {{"build", build_}});
}

void Engine::CloseHost(const HostPtr& h, bool tell, std::string_view why) {
  if (tell && h->stage.load() == Stage::kEstablished) (void)send.SendPayload(*h, wire::kClose, {});
  if (hosts.Remove(h))
    log.Info("Tunnel closed", {{"vpnAddr", h->Primary().String()},
                               {"localIndex", std::to_string(h->local_index)},
                               {"reason", std::string(why)}});
}

void Engine::Timers() {
  int64_t next_second = 0;
  int64_t next_purge = SteadyNow() + 5 * kSecond;
  while (!stopping_.load()) {
    const int64_t now = SteadyNow();
    hs.Tick(now);
    lh->Tick(now);
    if (now >= next_second) {
      next_second = now + kSecond;
      relay.Tick(now);
      Liveness(now);
      // The sockets connected to endpoints no tunnel talks to any more go.
      std::vector<AddrPort> in_use;
      for (const HostPtr& h : hosts.Main())
        if (const Path p = h->GetPath(); !p.relayed && p.addr.valid()) in_use.push_back(p.addr);
      data.RetainSockets(in_use);
      dev.AgeFlows();
    }
    if (now >= next_purge) {
      next_purge = now + 5 * kSecond;
      data.firewall().conntrack()->Purge(now);
    }
    MutexLock l(timer_mu_);
    if (!stopping_.load()) (void)timer_cv_.WaitFor(timer_mu_, kTick);
  }
}

void Engine::Liveness(int64_t now) {
  std::shared_ptr<const Settings> s = settings();
  const int64_t alive = s->alive.count(), dead = s->pending_deletion.count();
  std::shared_ptr<const PKIState> st = pki.State();
  const Time wall = Now();
  for (const HostPtr& h : hosts.Main()) {
    if (h->cert && h->cert->cert.Expired(wall) && st->disconnect_invalid) {
      CloseHost(h, true, "the peer's certificate expired");
      continue;
    }
    // Long before its counter could run out, a tunnel gets new keys.
    if (h->sent.load() >= kRekeyAt) hs.Start(h->Primary(), {}, true);
    const int64_t rx = h->last_rx.load(), tx = h->last_tx.load(), test = h->test_sent.load();
    if (test != 0) {
      if (rx > test) {
        h->test_sent = 0;
      } else if (now - test > dead) {
        CloseHost(h, false, "no answer to the liveness test");
      }
      continue;
    }
    if (tx > rx && now - rx > alive) {
      h->test_sent = now;
      (void)send.SendPayload(*h, wire::kTestRequest, {});
    }
  }
  // Answers of ours that were never confirmed.
  const int64_t limit = s->try_interval.count() * (s->retries + 1) * (s->retries + 2) / 2;
  for (const HostPtr& h : hosts.Pending())
    if (h->stage.load() == Stage::kUnconfirmed && now - h->created.load() > limit)
      (void)hosts.Remove(h);
}

void Engine::RecheckTunnels(bool own_changed) {
  std::shared_ptr<const PKIState> st = pki.State();
  const Time now = Now();
  for (const HostPtr& h : hosts.Main()) {
    if (!h->cert) continue;
    Result<PeerCert> ok = VerifyPeer(*st, h->cert->cert.Marshal(), now);
    if (!ok) {
      if (st->disconnect_invalid) {
        CloseHost(h, true, "the peer's certificate is no longer valid: " + ok.error().text());
      } else {
        log.Warn("A tunnel's peer certificate is no longer valid",
                 {{"vpnAddr", h->Primary().String()}, {"error", ok.error().text()}});
      }
      continue;
    }
    // The peer holds our old certificate: a new handshake replaces the
    // tunnel with one under the new one.
    if (own_changed) hs.Start(h->Primary(), {}, true);
  }
}

Status Engine::Rebind(const ListenSettings& l) {
  Result<std::unique_ptr<UDPConn>> fresh = UDPConn::Listen(l.host, l.port);
  const uint16_t current = ListenPort();
  // The same port on another address: the old socket must go first.
  const bool same_port = !fresh && l.port == current;
  if (!fresh && !same_port) return Fail(fresh.error());
  data.ShutdownSocket();
  if (udp_thread_.joinable()) udp_thread_.join();
  if (same_port) {
    data.ResetSocket();
    fresh = UDPConn::Listen(l.host, l.port);
    if (!fresh) {
      // Back to what ran; when even that fails the engine has no listener.
      Result<std::unique_ptr<UDPConn>> back = UDPConn::Listen(listen_.host, current);
      if (back) data.SetSocket(std::move(*back));
    }
  }
  if (fresh) data.SetSocket(std::move(*fresh));
  UDPConn* c = data.Socket();
  if (c && state_.load() == kStateRunning)
    udp_thread_ = std::thread([this, c] { recv.UDPReader(c); });
  if (!fresh) return Fail(fresh.error());
  log.Info("Listener rebound", {{"listen", c->Local().String()}});
  return Ok();
}

Status Engine::ApplyReload(const Node& root) {
  MutexLock lock(run_mu_);
  if (state_.load() >= kStateStopping) return Ok();
  std::vector<Error> errs;
  auto fault = [&](std::string_view section, const Error& err) {
    log.Fault(Level::kError, fmt::format("Failed to reload {}; the running one stays", section),
              err);
    errs.push_back(err);
  };
  // A section whose holder took it becomes the one later reloads compare.
  // (Through a pointer taken under run_mu_: the analysis can't tell that
  // the lambda runs only inside this call.)
  Node* const applied = &applied_;
  auto keep = [&root, applied](std::string_view key) {
    std::erase_if(applied->entries, [&](const auto& kv) { return kv.first == key; });
    if (const Node* n = root.Get(key)) applied->entries.emplace_back(std::string(key), *n);
  };
  std::shared_ptr<const PKIState> st = pki.State();
  bool pki_changed = false, own_changed = false;
  // The certificate and the pool, then the trusted CAs, each on its own.
  if (!(Without(applied_, "pki", "unsafe_networks_trusted_cas") ==
        Without(root, "pki", "unsafe_networks_trusted_cas"))) {
    Result<std::shared_ptr<const PKIState>> fresh = ReadPKI(root, Now(), log);
    if (fresh && (*fresh)->cs->networks != st->cs->networks)
      fresh = Fail(
          "pki.cert: the new certificate's networks differ from the running ones; restart the "
          "engine to change them");
    if (!fresh) {
      fault("pki", fresh.error());
    } else {
      own_changed = (*fresh)->cs->fingerprint != st->cs->fingerprint;
      st = *fresh;
      pki.Set(st);
      pki_changed = true;
      keep("pki");
    }
  }
  if (Status ts = pki.ReloadUnsafeTrustedCAs(root, false, log); !ts) {
    log.Fault(Level::kError, "Failed to reload pki.unsafe_networks_trusted_cas", ts.error());
    errs.push_back(ts.error());
  }
  const CertState& cs = *st->cs;
  const Node peers_now = PeersNode(root);

  // The firewall: its section, the peer networks, or (with peer networks)
  // our own CAs changed; a new certificate always rebuilds it.
  const Firewall& old = data.firewall();
  if (pki_changed || Changed(applied_, root, {"firewall"}) || !(peers_now == fw_peers_) ||
      (old.PeerNetworks() != nullptr && OwnIssuers(cs) != old.own_cas())) {
    Result<std::unique_ptr<Firewall>> f =
        Firewall::Build(root, cs, old.conntrack(), old.rules_version(), log);
    if (!f) {
      fault("firewall", f.error());
    } else {
      data.SetFirewall(std::move(*f));
      keep("firewall");
      fw_peers_ = peers_now;
    }
  }
  // The adapter: what can't change, then its routes when a route key did.
  if (Changed(applied_, root, {"tun"})) {
    Result<TunSettings> t = ReadTunDevice(root);
    if (t && (t->disabled != tun_.disabled || t->dev != tun_.dev || t->mtu != tun_.mtu))
      t = Fail(
          "tun.disabled, tun.dev and tun.mtu can't be changed by a reload; restart the "
          "engine to apply them");
    if (!t) {
      fault("tun", t.error());
    } else {
      Result<AdapterRoutes> routes = GetAllRoutesFromConfig(root, cs, &applied_);
      if (routes && routes->recomputed && tun_dev_ != nullptr && routes->routes != tun_.routes)
        if (Status rs = tun_dev_->SetRoutes(routes->routes); !rs) routes = Fail(rs.error());
      if (!routes) {
        log.Fault(Level::kError, "failed to reload tun device", routes.error());
        errs.push_back(routes.error());
      } else {
        if (routes->recomputed) tun_.routes = std::move(routes->routes);
        keep("tun");
      }
    }
  }
  if (Changed(applied_, root, {"listen"})) {
    Result<ListenSettings> l = ReadListen(root);
    // Port 0 asks for any port, which the bound one is.
    const bool same = l && l->host == listen_.host &&
                      (l->port == listen_.port || l->port == 0 || l->port == ListenPort());
    Status rs = !l ? Status(Fail(l.error())) : same ? Ok() : Rebind(*l);
    if (!rs) {
      fault("listen", rs.error());
    } else {
      listen_ = *l;
      keep("listen");
    }
  }
  // The lighthouse: a bad peer network list stops the rest of its reload.
  const bool lh_peers_changed = !(peers_now == lh_peers_);
  if (lh_peers_changed || Changed(applied_, root, {"lighthouse", "static_host_map"})) {
    Status ls = Ok();
    if (lh_peers_changed) {
      Result<std::vector<IPPrefix>> p = ParsePeerNetworks(root, cs.networks);
      if (!p) {
        ls = Fail(Error::Prefix("Could not parse tun.peer_networks", p.error()));
      } else {
        lh->SetPeerNetworks(MakePeerSet(*p));
        lh_peers_ = peers_now;
      }
    }
    if (!ls) {
      fault("lighthouse", ls.error());
    } else if (Changed(applied_, root, {"lighthouse", "static_host_map"})) {
      Result<LighthouseSettings> l = ReadLighthouse(root, cs, lh->PeerNetworks().get(), log);
      if (!l) {
        fault("lighthouse", l.error());
      } else {
        lh->SetSettings(std::move(*l));
        keep("lighthouse");
        keep("static_host_map");
      }
    }
  }
  if (Changed(applied_, root, {"punchy", "relay", "handshakes", "timers", "stats", "logging"})) {
    Result<Settings> s = ReadSettings(root, cs);
    if (!s) {
      fault("settings", s.error());
    } else {
      log.SetConfigured(s->level);
      message_metrics_ = s->message_metrics;
      {
        MutexLock l(settings_mu_);
        settings_ = std::make_shared<const Settings>(std::move(*s));
      }
      for (const char* k : {"punchy", "relay", "handshakes", "timers", "stats", "logging"}) keep(k);
    }
  }
  if (pki_changed) RecheckTunnels(own_changed);
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs[0]);
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace korvel::dadaze::engine
