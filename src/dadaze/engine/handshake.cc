#include "dadaze/engine/handshake.h"

#include <fmt/format.h>

#include "base/timefmt.h"
#include "dadaze/engine/interface.h"
#include "dadaze/engine/metrics.h"

namespace korvel::dadaze::engine {
namespace {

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

// The peer's address table, or null when its one address inside our own
// networks is all it may speak for.
std::unique_ptr<PrefixTable<NetworkType>> BuildNetworks(const PeerCert& pc,
                                                        const PrefixTable<bool>& own) {
  if (pc.vpn_addrs.size() == 1 && pc.cert.UnsafeNetworks().empty() && own.Contains(pc.vpn_addrs[0]))
    return nullptr;
  auto t = std::make_unique<PrefixTable<NetworkType>>();
  for (const IPAddr& a : pc.vpn_addrs)
    t->Insert(IPPrefix(a, a.BitLen()), own.Contains(a) ? kNetworkVPN : kNetworkVPNPeer);
  for (const IPPrefix& u : pc.cert.UnsafeNetworks()) t->Insert(u, kNetworkUnsafe);
  return t;
}

// Gives h its keys and what its peer's certificate says, before anyone
// else can see it.
Status Arm(HostInfo& h, const Bytes& tx, const Bytes& rx, PeerCert pc, uint32_t remote_index,
           const Path& from, const PrefixTable<bool>& own) {
  h.tx = KORVEL_TRY(crypto::AesGcm::New(tx));
  h.rx = KORVEL_TRY(crypto::AesGcm::New(rx));
  h.vpn_addrs = pc.vpn_addrs;
  h.networks = BuildNetworks(pc, own);
  h.cert = std::make_shared<const PeerCert>(std::move(pc));
  h.remote_index = remote_index;
  h.path = from;
  return Ok();
}

std::string PathText(const Path& p) {
  return p.relayed ? "relay " + p.relay.String() : p.addr.String();
}

}  // namespace

void HandshakeManager::Queue(IPAddr addr, std::span<const uint8_t> pkt) {
  Waiting& w = queued_[addr];
  if (w.packets.size() >= kQueuePerPeer) w.packets.pop_front();
  w.packets.emplace_back(pkt.begin(), pkt.end());
  w.since = SteadyNow();
}

std::vector<Bytes> HandshakeManager::TakeQueue(const std::vector<IPAddr>& addrs) {
  std::vector<Bytes> out;
  std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    if (!pkt.empty()) Queue(addr, pkt);
    if (pending_.contains(addr)) return;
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
      p.msg1 = wire::BuildMsg1(h->local_index, p.ephemeral.Public().Raw(), st->cs->cert.Marshal());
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
      e_.Outbound(std::span<uint8_t>(f.payload(), b.size()), f);
    }
    return;
  }
  for (const auto& [path, msg] : out) e_.SendRaw(path, msg);
  if (!e_.lh->IsLighthouse(addr) && !e_.lh->Settings()->am_lighthouse)
    e_.lh->Query(addr, SteadyNow());
}

void HandshakeManager::Try(IPAddr addr, Pending& p, int64_t now,
                           std::vector<std::pair<Path, Bytes>>& out) {
  std::shared_ptr<const Settings> s = e_.settings();
  for (const AddrPort& r : e_.lh->RemotesFor(addr)) out.emplace_back(Path{.addr = r}, p.msg1);
  if (s->use_relays && p.tries >= 1)
    for (const IPAddr& relay : e_.lh->RelaysFor(addr))
      if (std::optional<Path> path = e_.relay.PathTo(relay, addr)) out.emplace_back(*path, p.msg1);
  ++p.tries;
  p.next = now + s->try_interval.count() * p.tries;
}

void HandshakeManager::TryNow(IPAddr addr) {
  std::vector<std::pair<Path, Bytes>> out;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(addr);
    if (it == pending_.end()) return;
    for (const AddrPort& r : e_.lh->RemotesFor(addr))
      out.emplace_back(Path{.addr = r}, it->second.msg1);
    for (const IPAddr& relay : e_.lh->RelaysFor(addr))
      if (std::optional<Path> path = e_.relay.PathTo(relay, addr))
        out.emplace_back(*path, it->second.msg1);
  }
  for (const auto& [path, msg] : out) e_.SendRaw(path, msg);
}

void HandshakeManager::Tick(int64_t now) {
  std::vector<std::pair<Path, Bytes>> out;
  std::vector<HostPtr> timed_out;
  std::vector<IPAddr> query, need_relays;
  std::shared_ptr<const Settings> s = e_.settings();
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = it->second;
      if (now < p.next) {
        ++it;
        continue;
      }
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
    const int64_t keep = s->try_interval.count() * (s->retries + 1) * (s->retries + 2) / 2;
    for (auto it = answered_.begin(); it != answered_.end();)
      it = now - it->second.second > keep ? answered_.erase(it) : std::next(it);
    // Packets that waited longer than any handshake runs.
    for (auto it = queued_.begin(); it != queued_.end();)
      it = now - it->second.since > keep && !pending_.contains(it->first) ? queued_.erase(it)
                                                                          : std::next(it);
  }
  for (const HostPtr& h : timed_out) {
    e_.hosts.Remove(h);
    TimedOut().Inc();
    e_.log.Info("Handshake timed out", {{"vpnAddr", h->Primary().String()},
                                        {"localIndex", std::to_string(h->local_index)}});
  }
  for (const auto& [path, msg] : out) e_.SendRaw(path, msg);
  const bool am_lh = e_.lh->Settings()->am_lighthouse;
  for (const IPAddr& a : query)
    if (!am_lh && !e_.lh->IsLighthouse(a)) e_.lh->Query(a, now);
  // The relays of a peer that does not answer directly: a tunnel to each,
  // then a path through it.
  for (const IPAddr& a : need_relays)
    for (const IPAddr& relay : e_.lh->RelaysFor(a)) {
      if (relay == a || e_.relay.PathTo(relay, a)) continue;
      if (HostPtr r = e_.hosts.ByVpn(relay)) {
        e_.relay.Request(r, a);
      } else {
        Start(relay);
      }
    }
}

void HandshakeManager::OnMsg1(std::span<const uint8_t> pkt, const Path& from) {
  Result<wire::Msg1> m1 = wire::ParseMsg1(pkt);
  if (!m1) return;
  if (!from.relayed && !e_.lh->Settings()->remote_allow.Allow(from.addr.ip)) {
    e_.log.Debug("lighthouse.remote_allow_list denied incoming handshake",
                 {{"from", from.addr.String()}});
    return;
  }
  std::array<uint8_t, 32> eph;
  std::copy(m1->ephemeral.begin(), m1->ephemeral.end(), eph.begin());
  const int64_t now = SteadyNow();
  {
    std::unique_lock lock(mu_);
    if (auto it = answered_.find(eph); it != answered_.end()) {
      // The same first message again: our answer was lost, or is late.
      const uint32_t index = it->second.first;
      lock.unlock();
      HostPtr h = e_.hosts.ByIndex(index);
      if (h && h->stage.load() == Stage::kUnconfirmed) e_.SendRaw(from, h->msg2);
      return;
    }
  }
  std::shared_ptr<const PKIState> st = e_.pki.State();
  Result<PeerCert> pc = VerifyPeer(*st, m1->cert, Now());
  if (!pc) {
    Refused().Inc();
    e_.log.Debug("Refusing a handshake", {{"from", PathText(from)}, {"error", pc.error().text()}});
    return;
  }
  for (const IPAddr& a : pc->vpn_addrs)
    if (st->cs->IsOwnAddr(a)) {
      e_.log.Error("Refusing to handshake with myself",
                   {{"from", PathText(from)}, {"certName", pc->cert.Name()}});
      return;
    }
  HostPtr abandoned;
  {
    std::lock_guard lock(mu_);
    for (const IPAddr& a : pc->vpn_addrs) {
      auto it = pending_.find(a);
      if (it == pending_.end()) continue;
      // Both sides started: the lower first address keeps its own.
      if (st->cs->vpn_addrs[0] < pc->vpn_addrs[0]) return;
      abandoned = it->second.host;
      // What waited for our handshake waits for this one instead.
      if (a != pc->vpn_addrs[0]) {
        auto q = queued_.extract(a);
        if (!q.empty()) {
          Waiting& to = queued_[pc->vpn_addrs[0]];
          for (Bytes& b : q.mapped().packets) to.packets.push_back(std::move(b));
          to.since = q.mapped().since;
        }
      }
      pending_.erase(it);
    }
  }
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
  if (!Arm(*h, reply->keys.r2i, reply->keys.i2r, std::move(*pc), m1->initiator_index, from,
           e_.OwnNetworks()))
    return;
  h->created = now;
  h->stage = Stage::kUnconfirmed;
  h->msg2 = reply->msg2;
  h->msg1_ephemeral = eph;
  e_.hosts.AddIndex(h);
  {
    std::lock_guard lock(mu_);
    answered_[eph] = {h->local_index, now};
  }
  e_.log.Debug("Handshake message received", {{"from", PathText(from)},
                                              {"vpnAddr", h->Primary().String()},
                                              {"certName", h->cert->cert.Name()}});
  e_.SendRaw(from, h->msg2);
}

void HandshakeManager::OnMsg2(std::span<const uint8_t> pkt, const Path& from) {
  Result<wire::Msg2> m2 = wire::ParseMsg2(pkt);
  if (!m2) return;
  HostPtr pending_host = e_.hosts.ByIndex(m2->initiator_index);
  if (!pending_host || pending_host->stage.load() != Stage::kInitiating) return;
  const IPAddr target = pending_host->vpn_addrs[0];
  crypto::PrivateKey eph;
  Bytes msg1;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(target);
    if (it == pending_.end() || it->second.host != pending_host) return;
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
  if (std::find(pc->vpn_addrs.begin(), pc->vpn_addrs.end(), target) == pc->vpn_addrs.end()) {
    e_.log.Info("Incorrect host responded to handshake",
                {{"intendedVpnAddr", target.String()}, {"certName", pc->cert.Name()}});
    return;
  }
  for (const IPAddr& a : pc->vpn_addrs)
    if (st->cs->IsOwnAddr(a)) return refuse("the answer holds one of our own addresses");
  Result<wire::SessionKeys> sk =
      wire::FinishInitiator(msg1, pkt, *m2, eph, st->cs->key, pc->cert.PublicKey());
  if (!sk) return refuse(sk.error().text());
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(target);
    if (it == pending_.end() || it->second.host != pending_host) return;
    pending_.erase(it);
  }
  // A fresh value in the pending host's place, so that readers of the
  // pending one never see it change.
  auto h = std::make_shared<HostInfo>(pending_host->local_index);
  h->initiator = true;
  if (!Arm(*h, sk->i2r, sk->r2i, std::move(*pc), m2->responder_index, from, e_.OwnNetworks()))
    return;
  h->created = pending_host->created.load();
  h->last_rx = SteadyNow();
  Finish(h);
}

void HandshakeManager::Confirm(const HostPtr& h) {
  {
    std::lock_guard lock(mu_);
    answered_.erase(h->msg1_ephemeral);
  }
  Finish(h);
}

void HandshakeManager::Finish(const HostPtr& h) {
  HostPtr old = e_.hosts.Establish(h);
  if (h->initiator) (void)e_.SendPayload(*h, wire::kConfirm, {});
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
    e_.Outbound(std::span<uint8_t>(f.payload(), b.size()), f);
  }
  e_.lh->OnTunnel(h);
}

void HandshakeManager::Clear() {
  std::lock_guard lock(mu_);
  pending_.clear();
  queued_.clear();
  answered_.clear();
}

}  // namespace korvel::dadaze::engine
