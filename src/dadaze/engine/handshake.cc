/*
 * Runs both sides of the tunnel handshake over three maps under one mutex: handshakes begun here,
 * packets waiting for a tunnel, and answers waiting for confirmation. As initiator, Start
 * registers a host and sends a first message, Tick repeats it, and OnMsg2 turns the reply into a
 * keyed host for Finish. As responder, OnMsg1 answers at once but keeps its host unconfirmed until
 * Confirm passes it to Finish. Finish puts the tunnel into the host map first and only then sends
 * the waiting packets. Start, TryNow and Tick collect messages under the lock and send them after
 * releasing it.
 */
#include "dadaze/engine/handshake.h"

#include <fmt/format.h>

#include "base/timefmt.h"
#include "dadaze/engine/metrics.h"
#include "dadaze/engine/running_engine.h"

namespace korvel::dadaze::engine {
namespace {

// When a peer's queue is full, Queue drops the oldest packet to make room for the newest.
constexpr size_t kQueuePerPeer = 16;

Metric& Initiated() {
  static Metric& m = Counter(metric::kHandshakesInitiated);
  return m;
}
Metric& TimedOut() {
  static Metric& m = Counter(metric::kHandshakesTimedOut);
  return m;
}
Metric& Refused() {
  static Metric& m = Counter(metric::kHandshakesRefused);
  return m;
}

// Gives h its keys, the peer's kept addresses and its certificate, before
// anyone else can see it (its network table is built before this).
Status Arm(HostInfo& h, const Bytes& tx, const Bytes& rx, PeerCert pc, std::vector<IPAddr> addrs,
           uint32_t remote_index, const Path& from) {
  // Every cipher is built in a local first, so a bad key returns an error before anything in h has
  // changed.
  crypto::AesGcm tx_key = KORVEL_TRY(crypto::AesGcm::New(tx));
  crypto::AesGcm rx_key = KORVEL_TRY(crypto::AesGcm::New(rx));
  std::vector<crypto::AesGcm> copies;
  for (size_t i = 0; i < HostInfo::kOpeners; ++i)
    copies.push_back(KORVEL_TRY(crypto::AesGcm::New(rx)));
  std::copy(tx.begin(), tx.end(), h.tx_secret.begin());
  {
    MutexLock l(h.tx_mu);
    h.tx = std::move(tx_key);
  }
  // The release store comes after tx_secret is filled, so a thread that sees the flag with an
  // acquire load also sees the secret. The flag for rx_copies below follows the same rule; setting
  // either one earlier would expose half-written data.
  h.tx_slots_ready.store(true, std::memory_order_release);
  {
    MutexLock l(h.rx_mu);
    h.rx = std::move(rx_key);
  }
  h.rx_copies = std::move(copies);
  h.rx_copies_ready.store(true, std::memory_order_release);
  h.vpn_addrs = std::move(addrs);
  h.cert = std::make_shared<const PeerCert>(std::move(pc));
  h.remote_index = remote_index;
  h.SetPath(from);
  return Ok();
}

std::vector<IPAddr> KeptAddrs(const std::vector<IPPrefix>& nets) {
  std::vector<IPAddr> out;
  out.reserve(nets.size());
  for (const IPPrefix& n : nets) out.push_back(n.Addr());
  return out;
}

std::string PathText(const Path& p) {
  return p.relayed ? "relay " + p.relay.String() : p.addr.String();
}

// What the bound on waiting answers counts by: the sender's underlay IP, or
// the relay it came through.
std::string SourceOf(const Path& p) {
  // The port is left out, so one underlay IP can't get a larger share of the waiting answers by
  // changing ports. PathKey keeps the port, or the relay's id, because there two paths must stay
  // distinct.
  return p.relayed ? "relay " + p.relay.String() : p.addr.ip.String();
}
std::string PathKey(const Path& p) {
  return p.relayed ? "relay " + p.relay.String() + "/" + std::to_string(p.relay_id)
                   : p.addr.String();
}

}  // namespace

HandshakeManager::HandshakeManager(Engine& e)
    : e_(e), metric_scope_dropped_(Counter(metric::kPeerNetworksDropped)) {}

// Returns the certificate's networks whole at the first exemption that holds, and splits them only
// when none does. The metric counts every dropped network, while the warning is held back per
// fingerprint. An empty result means the caller must refuse the peer.
std::vector<IPPrefix> HandshakeManager::ScopePeerNetworks(const Path& from, const PeerCert& pc) {
  const std::vector<IPPrefix>& nets = pc.cert.Networks();
  const Firewall* fw = e_.data.CurrentFirewall();
  if (fw == nullptr || fw->PeerNetworks() == nullptr) return nets;
  for (const std::string& ca : fw->own_cas())
    if (ca == pc.issuer) return nets;
  if (e_.pki.UnsafeTrusted(pc.issuer)) return nets;
  PeerSplit split = SplitPeerNetworks(nets, *fw->PeerNetworks());
  if (split.dropped.empty()) return nets;
  metric_scope_dropped_.Add(static_cast<int64_t>(split.dropped.size()));
  if (scope_log_.Allow(pc.fingerprint, Now()))
    e_.log.Warn(split.kept.empty()
                    ? "Refusing handshake: no peer certificate network is inside "
                      "tun.peer_networks and the issuer is not one of our own CAs"
                    : "Dropping peer certificate networks outside tun.peer_networks: the issuer is "
                      "not one of our own CAs",
                {{"dropped", ListText(split.dropped)},
                 {"kept", ListText(split.kept)},
                 {"from", PathText(from)},
                 {"certName", pc.cert.Name()},
                 {"fingerprint", pc.fingerprint},
                 {"issuer", pc.issuer}});
  // A member of a local isn't moved implicitly on return, so without std::move the vector would be
  // copied.
  return std::move(split.kept);
}

bool HandshakeManager::Myself(const Path& from, const PeerCert& pc,
                              const std::vector<IPPrefix>& kept, const std::vector<IPAddr>& addrs) {
  const CertState& cs = *e_.pki.State()->cs;
  for (const IPAddr& a : addrs)
    if (cs.IsOwnAddr(a)) {
      e_.log.Error("Refusing to handshake with myself",
                   {{"vpnNetworks", ListText(kept)},
                    {"from", PathText(from)},
                    {"certName", pc.cert.Name()},
                    {"certVersion", std::to_string(pc.cert.Version())},
                    {"fingerprint", pc.fingerprint},
                    {"issuer", pc.issuer}});
      return true;
    }
  return false;
}

// Scoping comes first, so the later checks see only addresses the peer may keep. Each failure
// returns with ok false. any_own refuses nothing: OnMsg1 uses it only to choose its log text.
HandshakeManager::Validated HandshakeManager::ValidatePeerCert(const Path& from,
                                                               const PeerCert& pc) {
  Validated v;
  if (pc.cert.Networks().empty()) {
    e_.log.Info("No networks in certificate", {{"from", PathText(from)}, {"cert", pc.cert.Name()}});
    return v;
  }
  const std::vector<IPPrefix> kept = ScopePeerNetworks(from, pc);
  if (kept.empty()) return v;
  v.addrs = KeptAddrs(kept);
  if (Myself(from, pc, kept, v.addrs)) return {};
  for (const IPAddr& a : v.addrs) v.any_own = v.any_own || e_.OwnNetworks().Contains(a);
  // The allow list is asked about the sender's underlay IP, so a relayed message skips it.
  if (!from.relayed && !e_.lh->Settings()->remote_allow.Allow(from.addr.ip)) {
    e_.log.Debug("lighthouse.remote_allow_list denied incoming handshake",
                 {{"vpnAddrs", ListText(v.addrs)}, {"from", PathText(from)}});
    return {};
  }
  v.ok = true;
  return v;
}

// Each new packet renews the time for the whole queue, so Tick ages a queue from its last arrival,
// not its first.
void HandshakeManager::Queue(IPAddr addr, std::span<const uint8_t> pkt) {
  Waiting& w = queued_[addr];
  if (w.packets.size() >= kQueuePerPeer) w.packets.pop_front();
  w.packets.emplace_back(pkt.begin(), pkt.end());
  w.since = SteadyNow();
}

// Takes mu_ itself, so callers must have released it. Packets keep their order within one address,
// and the queues follow each other in the order of addrs. Erasing each entry means a packet is
// handed out once.
std::vector<Bytes> HandshakeManager::TakeQueue(const std::vector<IPAddr>& addrs) {
  std::vector<Bytes> out;
  MutexLock lock(mu_);
  for (const IPAddr& a : addrs) {
    auto it = queued_.find(a);
    if (it == queued_.end()) continue;
    for (Bytes& b : it->second.packets) out.push_back(std::move(b));
    queued_.erase(it);
  }
  return out;
}

void HandshakeManager::Start(IPAddr addr, std::span<const uint8_t> pkt, bool force) {
  if (!addr.valid()) return;
  std::shared_ptr<const PKIState> st = e_.pki.State();
  if (st->cs->IsOwnAddr(addr)) return;
  std::vector<std::pair<Path, Bytes>> out;
  HostPtr established;
  {
    MutexLock lock(mu_);
    // Queued before the checks below, so a packet for a peer whose handshake is already running
    // joins its queue instead of being lost.
    if (!pkt.empty()) Queue(addr, pkt);
    if (pending_.contains(addr)) return;
    // With force, established stays null and a new handshake begins beside the live tunnel. A
    // pending handshake still stops it, forced or not.
    if (!force) {
      established = e_.hosts.ByVpn(addr);
      // An answer of ours waits for its confirmation, which sends the queue.
      if (!established && e_.hosts.UnconfirmedFor(addr)) return;
    }
    if (!established) {
      Result<crypto::PrivateKey> eph = crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
      if (!eph) {
        e_.log.Fault(Level::kError, "No ephemeral key for a handshake", eph.error());
        return;
      }
      auto h = std::make_shared<HostInfo>(e_.hosts.NewIndex());
      h->initiator = true;
      h->vpn_addrs = {addr};
      h->created = SteadyNow();
      Pending p{h, std::move(*eph), {}, 0, 0};
      // The message is built once and each retry sends the same bytes. The responder can then
      // recognise a repeat by its ephemeral key, and OnMsg2 can use the stored message to open the
      // answer.
      p.msg1 = wire::BuildMsg1(h->local_index, p.ephemeral.Public().Raw(), st->cs->cert.Marshal());
      // The host must be findable by index before the message leaves, since OnMsg2 looks the
      // answer up by that index.
      e_.hosts.AddIndex(h);
      Initiated().Inc();
      auto [it, fresh] = pending_.emplace(addr, std::move(p));
      Try(addr, it->second, SteadyNow(), out);
    }
  }
  if (established) {
    // The tunnel came up meanwhile: what was queued goes now.
    for (Bytes& b : TakeQueue(established->vpn_addrs)) {
      Frame& f = ThreadFrame();
      std::memcpy(f.payload(), b.data(), b.size());
      e_.send.Outbound(std::span<uint8_t>(f.payload(), b.size()), f);
    }
    return;
  }
  for (const auto& [path, msg] : out) e_.send.SendRaw(path, msg);
  // A lighthouse isn't looked up through the lighthouses, and a node that is one itself sends no
  // query.
  if (!e_.lh->IsLighthouse(addr) && !e_.lh->Settings()->am_lighthouse)
    e_.lh->Query(addr, SteadyNow());
}

// Only adds to out, so it can run under mu_; the caller sends later. Relays join from the second
// try on, because tries is still 0 when Start makes the first.
void HandshakeManager::Try(IPAddr addr, Pending& p, int64_t now,
                           std::vector<std::pair<Path, Bytes>>& out) {
  std::shared_ptr<const Settings> s = e_.settings();
  for (const AddrPort& r : e_.lh->RemotesFor(addr)) out.emplace_back(Path{.addr = r}, p.msg1);
  if (s->use_relays && p.tries >= 1)
    for (const IPAddr& relay : e_.lh->RelaysFor(addr))
      if (std::optional<Path> path = e_.relay.PathTo(relay, addr)) out.emplace_back(*path, p.msg1);
  ++p.tries;
  // The wait grows with the count: for an interval of 100, the next try is due 100 after the
  // first, 200 after the second and 300 after the third.
  p.next = now + s->try_interval.count() * p.tries;
}

// An extra send outside the schedule: tries and next stay as they are, so it neither delays the
// next retry nor brings the time-out closer.
void HandshakeManager::TryNow(IPAddr addr) {
  std::vector<std::pair<Path, Bytes>> out;
  {
    MutexLock lock(mu_);
    auto it = pending_.find(addr);
    if (it == pending_.end()) return;
    for (const AddrPort& r : e_.lh->RemotesFor(addr))
      out.emplace_back(Path{.addr = r}, it->second.msg1);
    for (const IPAddr& relay : e_.lh->RelaysFor(addr))
      if (std::optional<Path> path = e_.relay.PathTo(relay, addr))
        out.emplace_back(*path, it->second.msg1);
  }
  for (const auto& [path, msg] : out) e_.send.SendRaw(path, msg);
}

// Walks the maps under the lock and only notes what is to be done; removals, sends, queries and
// relay work follow once it is released. The last step calls Start, which takes mu_ itself.
void HandshakeManager::Tick(int64_t now) {
  std::vector<std::pair<Path, Bytes>> out;
  std::vector<HostPtr> timed_out;
  std::vector<uint32_t> unconfirmed;  // answers never confirmed in time
  std::vector<IPAddr> query, need_relays;
  std::shared_ptr<const Settings> s = e_.settings();
  {
    MutexLock lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = it->second;
      if (now < p.next) {
        ++it;
        continue;
      }
      // Start makes the first try, so a peer gets retries + 1 of them. With retries at 2, the
      // third try leaves tries at 3, and when its wait is over the handshake ends here together
      // with its queue.
      if (p.tries > s->retries) {
        timed_out.push_back(p.host);
        queued_.erase(it->first);
        it = pending_.erase(it);
        continue;
      }
      Try(it->first, p, now, out);
      query.push_back(it->first);
      if (s->use_relays && p.tries >= 2) need_relays.push_back(it->first);
      ++it;
    }
    // The full length of a handshake, as the sum of its growing waits. With an interval of 100 and
    // retries at 2 this is 100 * 3 * 4 / 2 = 600, which equals 100 + 200 + 300. An answer is thus
    // kept for as long as a peer with the same settings may still repeat its first message.
    const int64_t keep = s->try_interval.count() * (s->retries + 1) * (s->retries + 2) / 2;
    for (auto it = answered_.begin(); it != answered_.end();) {
      if (now - it->second.at <= keep) {
        ++it;
        continue;
      }
      unconfirmed.push_back(it->second.index);
      it = answered_.erase(it);
    }
    // Packets that waited longer than any handshake runs.
    for (auto it = queued_.begin(); it != queued_.end();)
      it = now - it->second.since > keep && !pending_.contains(it->first) ? queued_.erase(it)
                                                                          : std::next(it);
  }
  // An answer that ages out takes its half-made tunnel with it, so that the
  // bounds on waiting answers bound the hosts kept for them too.
  for (uint32_t index : unconfirmed)
    if (HostPtr h = e_.hosts.ByIndex(index); h && h->stage.load() == Stage::kUnconfirmed)
      e_.hosts.Remove(h);
  for (const HostPtr& h : timed_out) {
    // Once the host is out of the index, an answer that comes too late finds nothing and is
    // ignored.
    e_.hosts.Remove(h);
    TimedOut().Inc();
    e_.log.Info("Handshake timed out", {{"vpnAddr", h->Primary().String()},
                                        {"localIndex", std::to_string(h->local_index)}});
  }
  for (const auto& [path, msg] : out) e_.send.SendRaw(path, msg);
  const bool am_lh = e_.lh->Settings()->am_lighthouse;
  for (const IPAddr& a : query)
    if (!am_lh && !e_.lh->IsLighthouse(a)) e_.lh->Query(a, now);
  // The relays of a peer that does not answer directly: a tunnel to each,
  // then a path through it.
  for (const IPAddr& a : need_relays)
    for (const IPAddr& relay : e_.lh->RelaysFor(a)) {
      // A peer can't be its own relay, and a relay that already gives a path was used by Try.
      if (relay == a || e_.relay.PathTo(relay, a)) continue;
      if (HostPtr r = e_.hosts.ByVpn(relay)) {
        e_.relay.Request(r, a);
      } else {
        Start(relay);
      }
    }
}

// The tests run from cheap to costly: a repeat is answered from the stored reply, then the bounds
// are checked, and only then is the certificate verified and a key made. The new host is filled in
// completely before AddIndex lets other threads find it.
void HandshakeManager::OnMsg1(std::span<const uint8_t> pkt, const Path& from) {
  Result<wire::Msg1> m1 = wire::ParseMsg1(pkt);
  if (!m1) return;
  std::array<uint8_t, 32> eph;
  std::copy(m1->ephemeral.begin(), m1->ephemeral.end(), eph.begin());
  const int64_t now = SteadyNow();
  std::optional<uint32_t> again;
  const char* full = nullptr;
  {
    MutexLock lock(mu_);
    if (auto it = answered_.find(eph); it != answered_.end()) {
      again = it->second.index;
    } else {
      full = AnswersFull(SourceOf(from));
    }
  }
  if (again) {
    // The same first message again: our answer was lost, or is late.
    HostPtr h = e_.hosts.ByIndex(*again);
    // The stored answer goes out unchanged, so both ends still derive the same keys. It goes to
    // where the repeat came from, which may differ from the first path. Once the tunnel is
    // confirmed or removed, a repeat gets no reply.
    if (h && h->stage.load() == Stage::kUnconfirmed) e_.send.SendRaw(from, h->msg2);
    return;
  }
  if (full) {
    Refused().Inc();
    e_.log.Debug("Refusing a handshake", {{"from", PathText(from)}, {"error", full}});
    return;
  }
  std::shared_ptr<const PKIState> st = e_.pki.State();
  Result<PeerCert> pc = VerifyPeer(*st, m1->cert, Now());
  if (!pc) {
    Refused().Inc();
    e_.log.Debug("Refusing a handshake", {{"from", PathText(from)}, {"error", pc.error().text()}});
    return;
  }
  Validated v = ValidatePeerCert(from, *pc);
  if (!v.ok) {
    Refused().Inc();
    return;
  }
  HostPtr abandoned;
  {
    MutexLock lock(mu_);
    for (const IPAddr& a : v.addrs) {
      auto it = pending_.find(a);
      if (it == pending_.end()) continue;
      // Both sides started: the lower first address keeps its own.
      if (st->cs->vpn_addrs[0] < v.addrs[0]) return;
      abandoned = it->second.host;
      // What waited for our handshake waits for this one instead.
      if (a != v.addrs[0]) {
        auto q = queued_.extract(a);
        if (!q.empty()) {
          Waiting& to = queued_[v.addrs[0]];
          for (Bytes& b : q.mapped().packets) to.packets.push_back(std::move(b));
          to.since = q.mapped().since;
        }
      }
      pending_.erase(it);
    }
  }
  // Done outside mu_. Without it, an answer to the abandoned first message would still find a host
  // by its index.
  if (abandoned) e_.hosts.Remove(abandoned);

  Result<crypto::PrivateKey> e_r = crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
  if (!e_r) return;
  auto h = std::make_shared<HostInfo>(e_.hosts.NewIndex());
  Result<wire::Reply> reply = wire::Respond(pkt, *m1, h->local_index, *e_r, st->cs->key,
                                            st->cs->cert.Marshal(), pc->cert.PublicKey());
  if (!reply) {
    Refused().Inc();
    e_.log.Debug("Refusing a handshake",
                 {{"from", PathText(from)}, {"error", reply.error().text()}});
    return;
  }
  e_.log.Debug(
      v.any_own ? "Handshake message received"
                : "Handshake message received, but no vpnNetworks in common.",
      {{"from", PathText(from)}, {"vpnAddrs", ListText(v.addrs)}, {"certName", pc->cert.Name()}});
  // Must come before Arm, which moves the certificate and the addresses away.
  h->BuildNetworksScoped(e_.OwnNetworks(), v.addrs, *pc, e_.pki.HonoursUnsafeNetworks(*pc, e_.log));
  // The responder sends with r2i and receives with i2r; OnMsg2 passes the same pair the other way
  // round.
  if (!Arm(*h, reply->keys.r2i, reply->keys.i2r, std::move(*pc), std::move(v.addrs),
           m1->initiator_index, from))
    return;
  h->created = now;
  h->stage = Stage::kUnconfirmed;
  h->msg2 = reply->msg2;
  h->msg1_ephemeral = eph;
  // Indexed before the answer is sent, so that the peer's confirming packet finds its tunnel.
  e_.hosts.AddIndex(h);
  HostPtr superseded;
  {
    MutexLock lock(mu_);
    Answer a{.index = h->local_index,
             .at = now,
             .source = SourceOf(from),
             .path = PathKey(from),
             .peer = h->Primary()};
    // The peer started again from where it was: its older answer is of no
    // use to anyone.
    for (auto it = answered_.begin(); it != answered_.end(); ++it)
      if (it->second.path == a.path && it->second.peer == a.peer) {
        // Only looked up here; the host is removed after mu_ is released. Since each new answer
        // clears its predecessor, at most one entry can match and the loop may stop.
        superseded = e_.hosts.ByIndex(it->second.index);
        answered_.erase(it);
        break;
      }
    answered_[eph] = std::move(a);
  }
  // If the older tunnel was confirmed in the meantime it is in use and must stay.
  if (superseded && superseded->stage.load() == Stage::kUnconfirmed) e_.hosts.Remove(superseded);
  e_.send.SendRaw(from, h->msg2);
}

// The lock is released for the cryptographic work, so the pending entry is looked up again before
// each change, and its host compared to be sure it is still the same handshake. A refusal through
// refuse leaves the entry in place and the retries go on, while a verified certificate with
// unusable addresses ends it.
void HandshakeManager::OnMsg2(std::span<const uint8_t> pkt, const Path& from) {
  Result<wire::Msg2> m2 = wire::ParseMsg2(pkt);
  if (!m2) return;
  HostPtr pending_host = e_.hosts.ByIndex(m2->initiator_index);
  if (!pending_host || pending_host->stage.load() != Stage::kInitiating) return;
  const IPAddr target = pending_host->vpn_addrs[0];
  crypto::PrivateKey eph;
  Bytes msg1;
  {
    MutexLock lock(mu_);
    auto it = pending_.find(target);
    if (it == pending_.end() || it->second.host != pending_host) return;
    // Copies, because the entry may be erased by another thread while they are in use.
    eph = it->second.ephemeral;
    msg1 = it->second.msg1;
  }
  std::shared_ptr<const PKIState> st = e_.pki.State();
  auto refuse = [&](const std::string& why) {
    Refused().Inc();
    e_.log.Debug("Refusing a handshake answer", {{"from", PathText(from)}, {"error", why}});
  };
  Result<Bytes> cert = wire::OpenMsg2Cert(msg1, pkt, *m2, eph);
  if (!cert) return refuse(cert.error().text());
  Result<PeerCert> pc = VerifyPeer(*st, *cert, Now());
  if (!pc) return refuse(pc.error().text());
  // The pending handshake ends here unless the answer is the host we asked
  // for, within what it may use.
  auto drop_pending = [&]() -> int {
    int tries = 0;
    {
      MutexLock lock(mu_);
      auto it = pending_.find(target);
      // Tells the caller that this handshake has already ended or been replaced, so it must not be
      // restarted.
      if (it == pending_.end() || it->second.host != pending_host) return -1;
      tries = it->second.tries;
      pending_.erase(it);
    }
    e_.hosts.Remove(pending_host);
    return tries;
  };
  const std::vector<IPPrefix> kept = ScopePeerNetworks(from, *pc);
  if (kept.empty()) {
    Refused().Inc();
    (void)drop_pending();
    return;
  }
  std::vector<IPAddr> addrs = KeptAddrs(kept);
  if (Myself(from, *pc, kept, addrs)) {
    Refused().Inc();
    (void)drop_pending();
    return;
  }
  // The address asked for may be any of the peer's kept addresses, not just the first.
  if (std::find(addrs.begin(), addrs.end(), target) == addrs.end()) {
    e_.log.Info("Incorrect host responded to handshake",
                {{"intendedVpnAddrs", ListText(std::vector<IPAddr>{target})},
                 {"haveVpnNetworks", ListText(kept)},
                 {"certName", pc->cert.Name()},
                 {"from", PathText(from)}});
    const int tries = drop_pending();
    if (tries >= 0) Restart(target, tries);
    return;
  }
  Result<wire::SessionKeys> sk =
      wire::FinishInitiator(msg1, pkt, *m2, eph, st->cs->key, pc->cert.PublicKey());
  if (!sk) return refuse(sk.error().text());
  {
    // Erasing the entry claims the handshake: of two answers to the same message, the second finds
    // it gone and stops.
    MutexLock lock(mu_);
    auto it = pending_.find(target);
    if (it == pending_.end() || it->second.host != pending_host) return;
    pending_.erase(it);
  }
  // A fresh value in the pending host's place, so that readers of the
  // pending one never see it change.
  auto h = std::make_shared<HostInfo>(pending_host->local_index);
  h->initiator = true;
  h->BuildNetworksScoped(e_.OwnNetworks(), addrs, *pc, e_.pki.HonoursUnsafeNetworks(*pc, e_.log));
  if (!Arm(*h, sk->i2r, sk->r2i, std::move(*pc), std::move(addrs), m2->responder_index, from))
    return;
  h->created = pending_host->created.load();
  h->last_rx = SteadyNow();
  Finish(h);
}

void HandshakeManager::Restart(IPAddr target, int tries) {
  // The tries so far count on, so that a host that keeps answering for
  // another address ends in a time-out, not a loop.
  if (tries > e_.settings()->retries) return;
  // Forced, since the handshake must begin even if a tunnel to the target exists. Packets queued
  // for the target were left in place and now wait for this one.
  Start(target, {}, true);
  MutexLock lock(mu_);
  // Start has just counted its own first try, which would reset the total. After a wrong answer on
  // try 3, the new entry stands at 4 instead of 1.
  if (auto it = pending_.find(target); it != pending_.end())
    it->second.tries = std::max(it->second.tries, tries + 1);
}

// A source with 16 answers waiting has its next new first message refused. The scan is linear, but
// the check on the total keeps it below kMaxAnswers entries. The texts are literals, so the caller
// may use them after releasing mu_.
const char* HandshakeManager::AnswersFull(const std::string& source) const {
  if (answered_.size() >= kMaxAnswers) return "too many answers wait for their confirmation";
  size_t n = 0;
  for (const auto& [eph, a] : answered_)
    if (a.source == source && ++n >= kAnswersPerSource)
      return "too many answers to this address wait for their confirmation";
  return nullptr;
}

void HandshakeManager::Confirm(const HostPtr& h) {
  {
    MutexLock lock(mu_);
    // Frees the answer's place in both bounds. If the entry is already gone, erase does nothing.
    answered_.erase(h->msg1_ephemeral);
  }
  Finish(h);
}

void HandshakeManager::Finish(const HostPtr& h) {
  // Must come before the queue is sent, so that the tunnel can be found by address. The replaced
  // host is already closed and is used only for the log line.
  HostPtr old = e_.hosts.Establish(h);
  // The responder keeps its side unconfirmed until a packet arrives on it, so the initiator sends
  // one even when no data waits.
  if (h->initiator) (void)e_.send.SendPayload(*h, wire::kConfirm, {});
  const Path p = h->GetPath();
  e_.log.Info("Handshake completed",
              {{"vpnAddr", h->Primary().String()},
               {"certName", h->cert->cert.Name()},
               {"localIndex", std::to_string(h->local_index)},
               {"remoteIndex", std::to_string(h->remote_index.load())},
               {"initiator", h->initiator ? "true" : "false"},
               {"path", PathText(p)},
               {"replaced", old ? std::to_string(old->local_index) : "none"}});
  for (Bytes& b : TakeQueue(h->vpn_addrs)) {
    Frame& f = ThreadFrame();
    std::memcpy(f.payload(), b.data(), b.size());
    e_.send.Outbound(std::span<uint8_t>(f.payload(), b.size()), f);
  }
  e_.lh->OnTunnel(h);
}

// Forgets only the manager's own records; the hosts themselves stay in the host map.
void HandshakeManager::Clear() {
  MutexLock lock(mu_);
  pending_.clear();
  queued_.clear();
  answered_.clear();
}

}  // namespace korvel::dadaze::engine
