/*
 * Keeps and trades records of where hosts can be reached on the underlay. Tick drives the sending
 * side: once per interval it sends our own record to the lighthouses and drops aged entries, and
 * on every call it runs the punches that have come due. OnMessage fills the tables that the
 * lookups read: updates go into served_, replies and punch notices into learned_. Work that sends
 * or starts handshakes first copies what it needs under mu_ and then releases it, since building
 * our own record takes mu_ again.
 */
#include "dadaze/engine/lighthouse.h"

#include <algorithm>

#include "dadaze/engine/nicfinder/nicfinder.h"
#include "dadaze/engine/running_engine.h"

namespace korvel::dadaze::engine {
namespace {

// An entry exactly this old stays. Lookups don't check the age, so an older one is still used
// until the next interval step in Tick removes it.
constexpr int64_t kForget = int64_t{600} * 1'000'000'000;  // ten minutes

void AddUnique(std::vector<AddrPort>& to, const AddrPort& ap) {
  if (std::find(to.begin(), to.end(), ap) == to.end()) to.push_back(ap);
}

}  // namespace

// Only the last text is kept, so two errors that alternate warn every time. The exchange stores
// the new text and yields the old one in a single step: of two threads reporting the same new
// error at once, just one warns.
void LocalAddrsErrLog::Log(const Logger& log, const std::optional<Error>& err) {
  if (!err) {
    last_.store(nullptr);
    return;
  }
  std::shared_ptr<const std::string> prev =
      last_.exchange(std::make_shared<const std::string>(err->text()));
  log.Log(prev && *prev == err->text() ? Level::kDebug : Level::kWarn,
          "Failed to collect local addresses to advertise", {{"error", err->text()}});
}

LightHouse::LightHouse(Engine& e, LighthouseSettings s, PeerSet peers)
    : e_(e),
      peers_(std::move(peers)),
      s_(std::make_shared<const LighthouseSettings>(std::move(s))) {
  // The default collector. It returns the addresses it found even when an error came with them,
  // and it passes on an empty error too, because that is what resets the repeat check.
  local_addrs_fn_ = [this](const AllowList& allow) {
    const Logger& log = e_log();
    nicfinder::Tracer trace = [&log](std::string_view msg, const nicfinder::Fields& f) {
      log.Log(Level::kTrace, msg, f);
    };
    nicfinder::Found found =
        nicfinder::LocalAddrs(log.Enabled(Level::kTrace) ? &trace : nullptr, allow);
    LogLocalAddrsErr(found.err);
    return std::move(found.addrs);
  };
}

const Logger& LightHouse::e_log() const { return e_.log; }

bool LightHouse::InOverlayNetworks(IPAddr a) const {
  if (e_.OwnNetworks().Contains(a)) return true;
  // The local copy keeps the set alive while it is searched, even if another is swapped in
  // meanwhile.
  PeerSet p = peers_.load();
  return InPeerSet(p.get(), a);
}

void LightHouse::SetLocalAddrsFn(LocalAddrsFn fn) {
  MutexLock lock(mu_);
  local_addrs_fn_ = std::move(fn);
}

std::vector<AddrPort> LightHouse::UnderlayToAdvertise() const {
  std::shared_ptr<const LighthouseSettings> s;
  LocalAddrsFn fn;
  {
    MutexLock lock(mu_);
    s = s_;
    // Copied here and run outside the lock, so a slow walk over the network interfaces doesn't
    // hold up lookups.
    fn = local_addrs_fn_;
  }
  std::vector<AddrPort> out;
  for (const AddrPort& ap : s->advertise) AddUnique(out, ap);
  const uint16_t port = e_.ListenPort();
  for (const IPAddr& a : fn(s->local_allow))
    if (!InOverlayNetworks(a)) AddUnique(out, AddrPort{a, port});
  return out;
}

std::shared_ptr<const LighthouseSettings> LightHouse::Settings() const {
  MutexLock lock(mu_);
  return s_;
}

void LightHouse::SetSettings(LighthouseSettings s) {
  MutexLock lock(mu_);
  s_ = std::make_shared<const LighthouseSettings>(std::move(s));
  // Makes the next Tick due at once, so changed lighthouses don't wait out the old interval.
  next_update_ = 0;
}

std::vector<AddrPort> LightHouse::RemotesFor(IPAddr addr) const {
  MutexLock lock(mu_);
  std::vector<AddrPort> out;
  // Static addresses keep their place at the front: with X static and Y, X learned, the result is
  // X, Y.
  if (auto it = s_->static_map.find(addr); it != s_->static_map.end()) out = it->second;
  for (const auto* m : {&learned_, &served_})
    if (auto it = m->find(addr); it != m->end())
      for (const AddrPort& ap : it->second.underlay) AddUnique(out, ap);
  return out;
}

std::vector<IPAddr> LightHouse::RelaysFor(IPAddr addr) const {
  MutexLock lock(mu_);
  // The first table with a non-empty list wins; unlike the addresses in RemotesFor, the lists
  // aren't merged.
  for (const auto* m : {&learned_, &served_})
    if (auto it = m->find(addr); it != m->end() && !it->second.relays.empty())
      return it->second.relays;
  return {};
}

bool LightHouse::IsLighthouse(IPAddr addr) const {
  MutexLock lock(mu_);
  return std::find(s_->hosts.begin(), s_->hosts.end(), addr) != s_->hosts.end();
}

void LightHouse::Query(IPAddr addr, int64_t now) {
  std::vector<IPAddr> lhs;
  {
    MutexLock lock(mu_);
    if (s_->am_lighthouse || s_->hosts.empty()) return;
    const int64_t gap = e_.settings()->try_interval.count();
    if (auto it = queried_.find(addr); it != queried_.end() && now - it->second < gap) return;
    // Stamped also when a lighthouse has no tunnel yet. Such a call only starts the handshake, and
    // addr can be asked about again once the gap has passed.
    queried_[addr] = now;
    lhs = s_->hosts;
  }
  const Bytes q = wire::EncodeLighthouse(wire::LighthouseMsg{.kind = wire::kQuery, .query = addr});
  for (const IPAddr& l : lhs) {
    if (HostPtr h = e_.hosts.ByVpn(l)) {
      (void)e_.send.SendPayload(*h, wire::kLighthouse, q);
    } else {
      e_.hs.Start(l);
    }
  }
}

wire::HostRecord LightHouse::OwnRecord() const {
  wire::HostRecord r;
  r.vpn = e_.pki.State()->cs->vpn_addrs;
  r.underlay = UnderlayToAdvertise();
  std::shared_ptr<const engine::Settings> es = e_.settings();
  if (!es->am_relay) r.relays = es->relays;
  return r;
}

void LightHouse::SendUpdate(const HostPtr& lh) {
  const Bytes m =
      wire::EncodeLighthouse(wire::LighthouseMsg{.kind = wire::kUpdate, .record = OwnRecord()});
  (void)e_.send.SendPayload(*lh, wire::kLighthouse, m);
}

void LightHouse::OnTunnel(const HostPtr& h) {
  if (IsLighthouse(h->Primary()) && !Settings()->am_lighthouse) SendUpdate(h);
}

void LightHouse::OnMessage(const HostPtr& from, std::span<const uint8_t> payload) {
  Result<wire::LighthouseMsg> m = wire::DecodeLighthouse(payload);
  if (!m) return;
  std::shared_ptr<const LighthouseSettings> s = Settings();
  const int64_t now = SteadyNow();
  switch (m->kind) {
    case wire::kUpdate: {
      if (!s->am_lighthouse) return;
      // A host speaks only for the addresses it has here (a partner's
      // record also lists those its peer networks left out): the record is
      // kept under those alone.
      for (const IPAddr& a : m->record.vpn)
        if (std::find(from->vpn_addrs.begin(), from->vpn_addrs.end(), a) == from->vpn_addrs.end())
          e_.log.Debug("A host updated an address that isn't its own here; left out",
                       {{"vpnAddr", from->Primary().String()}, {"addr", a.String()}});
      Learned l;
      l.at = now;
      const Path p = from->GetPath();
      // Over a relay the path holds no address of the host's own, so only a direct path adds one.
      // It goes ahead of what the host claims, and behind NAT it is the outer address the host
      // can't see itself.
      if (!p.relayed) l.underlay.push_back(p.addr);
      for (const AddrPort& ap : m->record.underlay)
        if (ap.valid() && ap.port != 0 && !InOverlayNetworks(ap.ip)) AddUnique(l.underlay, ap);
      l.relays = m->record.relays;
      MutexLock lock(mu_);
      for (const IPAddr& a : from->vpn_addrs) served_[a] = l;
      return;
    }
    case wire::kQuery: {
      if (!s->am_lighthouse) return;
      wire::HostRecord answer, asker;
      HostPtr asked;
      {
        MutexLock lock(mu_);
        auto it = served_.find(m->query);
        if (it == served_.end()) return;
        answer = {{m->query}, it->second.underlay, it->second.relays};
        // The asker stays empty when it has sent no update yet; the reply still goes out, but no
        // punch notice does.
        if (auto a = served_.find(from->Primary()); a != served_.end())
          asker = {from->vpn_addrs, a->second.underlay, a->second.relays};
      }
      (void)e_.send.SendPayload(*from, wire::kLighthouse,
                                wire::EncodeLighthouse({.kind = wire::kReply, .record = answer}));
      // The host asked about punches toward the asker, whose NAT then lets
      // the handshake in.
      if (!asker.vpn.empty())
        if (HostPtr h = e_.hosts.ByVpn(m->query))
          (void)e_.send.SendPayload(
              *h, wire::kLighthouse,
              wire::EncodeLighthouse({.kind = wire::kPunchNotify, .record = asker}));
      return;
    }
    case wire::kReply:
    case wire::kPunchNotify: {
      // Only a client takes these, and only from a configured lighthouse, matched by its primary
      // address. IsLighthouse locks mu_, so it has to run before the locks below.
      if (s->am_lighthouse || !IsLighthouse(from->Primary()) || m->record.vpn.empty()) return;
      const IPAddr target = m->record.vpn[0];
      Learned l;
      l.at = now;
      for (const AddrPort& ap : m->record.underlay)
        if (ap.valid() && ap.port != 0 && s->remote_allow.Allow(ap.ip) && !InOverlayNetworks(ap.ip))
          AddUnique(l.underlay, ap);
      l.relays = m->record.relays;
      if (m->kind == wire::kReply) {
        {
          MutexLock lock(mu_);
          learned_[target] = l;
        }
        e_.hs.TryNow(target);
        return;
      }
      std::shared_ptr<const engine::Settings> es = e_.settings();
      if (!es->punch && !es->respond) return;
      MutexLock lock(mu_);
      learned_[target] = l;
      punches_.push_back({now + es->punch_delay.count(), m->record});
      return;
    }
    default:
      return;
  }
}

void LightHouse::Punch(const wire::HostRecord& r) {
  // Read afresh, since a reload may have switched either option during the delay. The two are
  // independent: with punch off and respond on, only a handshake is started, and only while no
  // tunnel to the host is up.
  std::shared_ptr<const engine::Settings> es = e_.settings();
  if (es->punch) {
    uint8_t punch[wire::kHeaderSize];
    wire::PutHeader(punch, wire::Header{.type = wire::kPunch});
    for (const AddrPort& ap : r.underlay) e_.send.SendRaw(Path{.addr = ap}, punch);
  }
  if (es->respond && !r.vpn.empty() && !e_.hosts.ByVpn(r.vpn[0])) e_.hs.Start(r.vpn[0]);
}

void LightHouse::Tick(int64_t now) {
  std::vector<IPAddr> lhs;
  std::vector<wire::HostRecord> due;
  {
    MutexLock lock(mu_);
    if (now >= next_update_) {
      // Counted from now, not from the missed due time, so a late Tick sends one update and no
      // burst: with an interval of 10 s, a step due at 20 s but run at 25 s sets the next to 35 s.
      next_update_ = now + s_->interval.count();
      if (!s_->am_lighthouse) lhs = s_->hosts;
      // What hosts told and lighthouses answered ages out; a host that is
      // still there tells again, a lighthouse is asked again.
      for (auto* m : {&learned_, &served_})
        for (auto it = m->begin(); it != m->end();)
          it = now - it->second.at > kForget ? m->erase(it) : std::next(it);
      for (auto it = queried_.begin(); it != queried_.end();)
        it = now - it->second > kForget ? queried_.erase(it) : std::next(it);
    }
    for (auto it = punches_.begin(); it != punches_.end();) {
      if (it->at <= now) {
        due.push_back(std::move(it->r));
        it = punches_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const IPAddr& l : lhs) {
    if (HostPtr h = e_.hosts.ByVpn(l)) {
      SendUpdate(h);
    } else {
      e_.hs.Start(l);
    }
  }
  for (const wire::HostRecord& r : due) Punch(r);
}

// Settings, the address collector and the peer networks are kept.
void LightHouse::Clear() {
  MutexLock lock(mu_);
  learned_.clear();
  served_.clear();
  queried_.clear();
  punches_.clear();
}

}  // namespace korvel::dadaze::engine
