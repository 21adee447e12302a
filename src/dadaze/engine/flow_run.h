// One verdict for a run of one flow's packets: the packets one device read
// was cut into, or those one batch of datagrams brought. The firewall
// judges the run's first packet; a packet after it of the same flow,
// direction and peer, under the same firewall, passes on that pass with no
// connection look-up of its own (the look-up just made admitted the flow);
// any other packet is judged as it comes. A run ends with End, so a
// firewall's reload takes effect at the next run at the latest (at once
// where the firewall the caller hands in changed). One thread's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dadaze/engine/firewall.h"
#include "dadaze/engine/hostmap.h"

namespace korvel::dadaze::engine {

class FlowRun {
 public:
  // The verdict on p to or from peer under fw, at the time clock tells
  // (read only when the firewall judges); tunnel is what a pass is noted
  // with, for Continues.
  Verdict Judge(const Firewall& fw, const Packet& p, bool incoming, const FirewallPeer& peer,
                int64_t (*clock)(), HostPtr tunnel = nullptr) {
    if (Same(fw, p, incoming) && peer.cert == peer_.cert && peer.primary == peer_.primary &&
        peer.networks == peer_.networks)
      return Verdict::kPass;
    ++judged_;
    const Verdict v = fw.Drop(p, incoming, peer, clock());
    if (v != Verdict::kPass) return v;
    fw_ = &fw;
    packet_ = p;
    incoming_ = incoming;
    peer_ = peer;
    tunnel_ = std::move(tunnel);
    return v;
  }
  // The tunnel noted with the run's last pass when p continues it (the
  // same flow and direction under fw), else null.
  const HostPtr* Continues(const Firewall& fw, const Packet& p, bool incoming) const {
    return Same(fw, p, incoming) && tunnel_ ? &tunnel_ : nullptr;
  }
  void End() {
    fw_ = nullptr;
    tunnel_.reset();
  }
  // How many packets the firewall itself judged.
  size_t judged() const { return judged_; }

 private:
  bool Same(const Firewall& fw, const Packet& p, bool incoming) const {
    return fw_ == &fw && incoming == incoming_ && p == packet_;
  }
  const Firewall* fw_ = nullptr;  // none: no pass in this run yet
  Packet packet_;
  bool incoming_ = false;
  FirewallPeer peer_;
  HostPtr tunnel_;
  size_t judged_ = 0;
};

}  // namespace korvel::dadaze::engine
