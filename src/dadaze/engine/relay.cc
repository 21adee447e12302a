/*
 * Sets up relayed paths by passing request, response and refusal messages along the chain asker,
 * relay, target, and moves the frames that then travel over them. Request starts an exchange,
 * OnControl advances it on whichever host receives a message, and PathTo and OnFrame use a record
 * once it holds the id to send under. One id space serves both maps, so a frame's id alone tells
 * whether it ends here or goes on. Tick and Clear remove records without telling the other hosts.
 */
#include "dadaze/engine/relay.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "dadaze/engine/running_engine.h"

namespace korvel::dadaze::engine {
namespace {

// Relayed paths one host may hold open through us, or to us through one
// relay: enough for any real use, a bound on what a host can make us keep.
constexpr long kMaxPerHost = 256;

}  // namespace

// Zero is left out because it marks an id not yet known in send_id and to_b. An id must be free in
// both maps, since lookups try ends_ first and a shared id would hide the forward. The caller
// stores it before letting go of mu_, or a second call could draw the same one.
uint32_t RelayManager::NewId() {
  for (;;) {
    Bytes r = RandomBytes(4);
    const uint32_t v = wire::GetU32(r.data());
    if (v != 0 && !forwards_.contains(v) && !ends_.contains(v)) return v;
  }
}

std::optional<Path> RelayManager::PathTo(IPAddr relay, IPAddr target) const {
  MutexLock lock(mu_);
  for (const auto& [id, end] : ends_)
    if (end.relay == relay && end.peer == target && end.send_id != 0)
      return Path{.relayed = true, .relay = relay, .relay_id = end.send_id};
  return std::nullopt;
}

void RelayManager::Request(const HostPtr& relay, IPAddr target) {
  uint32_t id;
  {
    MutexLock lock(mu_);
    // A record the peer's own request made counts too, so two ends asking at once don't need a
    // second path. A refusal erases the record, after which a new request can go out.
    for (const auto& [i, end] : ends_)
      if (end.relay == relay->Primary() && end.peer == target) return;  // asked already
    id = NewId();
    // Stored before the request is sent, so that the response finds it. Its send id of 0 keeps
    // PathTo from offering the path until then.
    ends_[id] = End{relay->Primary(), target, 0, true};
  }
  std::shared_ptr<const PKIState> st = e_.pki.State();
  const Bytes m = wire::EncodeRelayControl(
      {.kind = wire::kRelayRequest, .id_a = id, .from = st->cs->vpn_addrs[0], .target = target});
  (void)e_.send.SendPayload(*relay, wire::kRelayControl, m);
}

// Each side names the id it wants to receive under. Say a asks with 11: the relay draws 21 for a
// and 22 for b, and asks b with 22; b draws 31 and answers. The relay notes 31 and answers a with
// 21. Frames from a then arrive under 21 and leave under 31, those from b arrive under 22 and
// leave under 11.
void RelayManager::OnControl(const HostPtr& from, std::span<const uint8_t> payload) {
  Result<wire::RelayControl> m = wire::DecodeRelayControl(payload);
  if (!m) return;
  std::shared_ptr<const Settings> s = e_.settings();
  std::shared_ptr<const PKIState> st = e_.pki.State();
  const IPAddr sender = from->Primary();
  auto refuse = [&](uint32_t id) {
    (void)e_.send.SendPayload(
        *from, wire::kRelayControl,
        wire::EncodeRelayControl(
            {.kind = wire::kRelayRefuse, .id_a = id, .from = m->from, .target = m->target}));
  };
  if (m->kind == wire::kRelayRequest) {
    if (st->cs->IsOwnAddr(m->target)) {
      // We are the target: the sender must be one of our relays.
      if (std::find(s->relays.begin(), s->relays.end(), sender) == s->relays.end()) {
        e_.log.Info("Refusing a relayed path through a host that isn't one of relay.relays",
                    {{"relay", sender.String()}, {"from", m->from.String()}});
        return refuse(m->id_a);
      }
      uint32_t id;
      {
        MutexLock lock(mu_);
        if (std::count_if(ends_.begin(), ends_.end(),
                          [&](const auto& e) { return e.second.relay == sender; }) >= kMaxPerHost)
          return;
        id = NewId();
        // Usable at once, unlike a record of our own asking: the request already brought the id
        // our frames must carry.
        ends_[id] = End{sender, m->from, m->id_a, false};
      }
      (void)e_.send.SendPayload(*from, wire::kRelayControl,
                                wire::EncodeRelayControl({.kind = wire::kRelayResponse,
                                                          .id_a = m->id_a,
                                                          .id_b = id,
                                                          .from = m->from,
                                                          .target = m->target}));
      return;
    }
    // We are asked to relay: the asker speaks for itself only.
    if (!s->am_relay) return refuse(m->id_a);
    HostPtr b = e_.hosts.ByVpn(m->target);
    // The relay needs a direct tunnel to the target, so relays are never chained.
    if (!b || b->GetPath().relayed) return refuse(m->id_a);
    auto f = std::make_shared<Forward>();
    f->a = sender;
    f->b = m->target;
    f->to_a = m->id_a;
    {
      MutexLock lock(mu_);
      // Each forward is listed under both its ids.
      if (std::count_if(forwards_.begin(), forwards_.end(),
                        [&](const auto& e) { return e.second->a == sender; }) >= 2 * kMaxPerHost)
        return refuse(m->id_a);
      f->from_a = NewId();
      forwards_[f->from_a] = f;
      // Drawn only after from_a is in the map, so the two ids can't be equal.
      f->from_b = NewId();
      forwards_[f->from_b] = f;
    }
    (void)e_.send.SendPayload(
        *b, wire::kRelayControl,
        wire::EncodeRelayControl(
            {.kind = wire::kRelayRequest, .id_a = f->from_b, .from = sender, .target = m->target}));
    return;
  }
  if (m->kind == wire::kRelayResponse) {
    std::shared_ptr<Forward> f;
    IPAddr done;
    {
      MutexLock lock(mu_);
      // The response must come from the relay that was asked, or, for a forward, from its b and
      // under from_b; otherwise it changes nothing.
      if (auto it = ends_.find(m->id_a); it != ends_.end()) {
        // Our request was answered: frames to the relay carry its id.
        if (it->second.relay != sender || !it->second.asked || m->id_b == 0) return;
        it->second.send_id = m->id_b;
        done = it->second.peer;
      } else if (auto fw = forwards_.find(m->id_a); fw != forwards_.end() &&
                                                    fw->second->from_b == m->id_a &&
                                                    fw->second->b == sender) {
        f = fw->second;
        f->to_b = m->id_b;
      } else {
        return;
      }
    }
    if (done.valid()) {
      e_.log.Info("Relayed path ready", {{"relay", sender.String()}, {"vpnAddr", done.String()}});
      e_.hs.TryNow(done);
      return;
    }
    if (HostPtr a = e_.hosts.ByVpn(f->a))
      (void)e_.send.SendPayload(*a, wire::kRelayControl,
                                wire::EncodeRelayControl({.kind = wire::kRelayResponse,
                                                          .id_a = f->to_a,
                                                          .id_b = f->from_a,
                                                          .from = f->a,
                                                          .target = f->b}));
    return;
  }
  // A refusal ends what it names.
  std::shared_ptr<Forward> f;
  {
    // Only the relay of an end, or the b of a forward, can end it this way. The shared pointer
    // keeps the forward readable for the message to a once both its entries are erased.
    MutexLock lock(mu_);
    if (auto it = ends_.find(m->id_a); it != ends_.end() && it->second.relay == sender) {
      ends_.erase(it);
      return;
    }
    auto fw = forwards_.find(m->id_a);
    if (fw == forwards_.end() || fw->second->b != sender) return;
    f = fw->second;
    forwards_.erase(f->from_a);
    forwards_.erase(f->from_b);
  }
  if (HostPtr a = e_.hosts.ByVpn(f->a))
    (void)e_.send.SendPayload(
        *a, wire::kRelayControl,
        wire::EncodeRelayControl(
            {.kind = wire::kRelayRefuse, .id_a = f->to_a, .from = f->a, .target = f->b}));
}

void RelayManager::OnFrame(const HostPtr& from, std::span<uint8_t> buf, size_t payload_len) {
  // Room for the id and an inner header; it also keeps the subtraction below from wrapping.
  if (payload_len < wire::kRelayIdSize + wire::kHeaderSize) return;
  uint8_t* id_at = buf.data() + wire::kHeaderSize;
  const uint32_t id = wire::GetU32(id_at);
  const IPAddr sender = from->Primary();
  std::optional<Path> end_path;
  HostPtr next;
  uint32_t next_id = 0;
  {
    MutexLock lock(mu_);
    if (auto it = ends_.find(id); it != ends_.end()) {
      if (it->second.relay != sender || it->second.send_id == 0) return;
      end_path = Path{.relayed = true, .relay = sender, .relay_id = it->second.send_id};
    } else if (auto fw = forwards_.find(id); fw != forwards_.end()) {
      const Forward& f = *fw->second;
      // An id counts only from the tunnel it was given to, and a's frames are dropped until b has
      // answered.
      if (id == f.from_a && sender == f.a && f.to_b != 0) {
        next_id = f.to_b;
        next = e_.hosts.ByVpn(f.b);
      } else if (id == f.from_b && sender == f.b) {
        next_id = f.to_a;
        next = e_.hosts.ByVpn(f.a);
      }
      if (!next) return;
    } else {
      return;
    }
  }
  std::span<uint8_t> inner(id_at + wire::kRelayIdSize, payload_len - wire::kRelayIdSize);
  if (end_path) {
    // Runs with mu_ released, because the inner datagram may lead back into this class, whose
    // methods take it.
    e_.recv.Inbound(inner, *end_path);
    return;
  }
  // Forwarded as it came: the id of the next hop in place of this one, the
  // frame sealed again for the next tunnel in the same buffer (the old tag's
  // bytes take the new tag).
  if (next->GetPath().relayed) return;
  // Written before sealing, as the id is part of the payload sealed.
  wire::PutU32(id_at, next_id);
  (void)e_.send.SealAndSend(*next, wire::kRelayed, buf.data(), payload_len, next->GetPath().addr);
}

void RelayManager::Tick(int64_t now) {
  (void)now;
  MutexLock lock(mu_);
  for (auto it = ends_.begin(); it != ends_.end();)
    it = e_.hosts.ByVpn(it->second.relay) ? std::next(it) : ends_.erase(it);
  // A forward goes when either of its tunnels is gone; its two entries are visited separately.
  for (auto it = forwards_.begin(); it != forwards_.end();) {
    const Forward& f = *it->second;
    it = e_.hosts.ByVpn(f.a) && e_.hosts.ByVpn(f.b) ? std::next(it) : forwards_.erase(it);
  }
}

void RelayManager::Clear() {
  MutexLock lock(mu_);
  forwards_.clear();
  ends_.clear();
}

}  // namespace korvel::dadaze::engine
