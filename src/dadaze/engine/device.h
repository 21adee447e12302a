// The overlay device the engine reads outbound packets from and writes
// inbound packets to: the Linux tun (tun.h) or whatever a caller's factory
// makes (a memory device in tests, the outside prober's echo device). The
// engine calls Read from its device reader thread only, Write from its UDP
// reader thread only, and Activate, Close and the getters from the thread
// that starts or stops it; Close must make a Read that is waiting return
// kErrDeviceClosed, and every Read after it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "dadaze/engine/offload.h"

namespace korvel::dadaze::engine {

// What Read returns once the device is closed (the end of its packets).
inline const Error kErrDeviceClosed = NewError("device closed");

// A gateway of an unsafe route and its weight.
struct Gateway {
  IPAddr addr;
  int weight = 1;
  bool operator==(const Gateway&) const = default;
};

// One route of the overlay adapter (tun.routes and tun.unsafe_routes):
// traffic for Cidr leaves through the overlay device; with gateways (an
// unsafe route) it goes to the overlay host of the first gateway. Install:
// the route is put into the system's routing table. Peer: the route of a
// peer network (tun.peer_networks), which has no gateways: its packets go to
// the host that owns the destination.
struct Route {
  int MTU = 0;     // 0: the device's
  int Metric = 0;  // 0: the system's default
  IPPrefix Cidr;
  std::vector<Gateway> Via;
  bool Install = true;
  bool Peer = false;
  bool operator==(const Route&) const = default;
};

class Device {
 public:
  virtual ~Device() = default;
  // Brings the device up with its addresses and routes.
  virtual Status Activate() = 0;
  virtual Status Close() = 0;
  virtual std::string Name() const = 0;
  // The overlay networks of the device (the certificate's).
  virtual std::vector<IPPrefix> Networks() const = 0;
  // One outbound packet into buf: its size, kErrDeviceClosed once closed.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // One inbound packet.
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // A read that may hold many packets: a device with the kernel's offloads
  // (a tun with a virtio-net header) says in hdr how to cut it; any other
  // reads one packet and leaves hdr empty.
  virtual Result<size_t> ReadVnet(std::span<uint8_t> buf, VnetHdr& hdr) {
    hdr = VnetHdr();
    return Read(buf);
  }
  // A device that the packet path may also read without waiting (the tun:
  // what the kernel answers to a packet just written waits there at once).
  // TryReadVnet reads what is there, 0 bytes when nothing is; Wait returns
  // once there may be more (kErrDeviceClosed once closed). A device
  // without them is read by ReadVnet alone.
  virtual bool Polls() const { return false; }
  virtual Result<size_t> TryReadVnet(std::span<uint8_t>, VnetHdr&) { return size_t{0}; }
  virtual Status Wait() { return Ok(); }
  // True for a device that polls whose ReadVnet waits for a packet while
  // TryReadVnet still returns at once (and Close ends that wait): while
  // busy it is then read with ReadVnet alone, one system call a packet
  // instead of a wait and a read.
  virtual bool BlocksInRead() const { return false; }
  // A device that polls and can be woken apart from its packets: Nudge
  // makes WaitOrNudge return, the one waiting or the next one (a nudge
  // nobody waited for yet is kept, once). The thread that writes a queue's
  // packets waits there for either the queue's packets or more to write.
  // Wait alone never takes a nudge.
  virtual bool Nudges() const { return false; }
  virtual void Nudge() {}
  virtual Status WaitOrNudge() { return Wait(); }
  // True when WriteVnet takes a segment joined of many packets.
  virtual bool TakesSegments() const { return false; }
  // How many threads take turns reading one queue of a device that polls
  // and hands up segments; 0 leaves it to the packet path, which counts
  // the host's cores (a test device asks for two on any host).
  virtual size_t ReadersPerQueue() const { return 0; }
  // Writes parts one after the other, as one packet: a virtio-net header
  // (VnetHdr::kSize bytes), then the packet or segment, which may lie in
  // many parts (a Joiner's). The bytes written, the header's with them.
  virtual Result<size_t> WriteVnet(std::span<const Joiner::Part> parts) {
    const std::vector<uint8_t> all = Gather(parts);
    if (all.size() < VnetHdr::kSize) return Fail("device: no virtio-net header");
    return Write(std::span<const uint8_t>(all).subspan(VnetHdr::kSize));
  }
  // The gateways of the unsafe route that holds addr (none when no route
  // does), valid as long as the device: a device whose routes change keeps
  // the old lists until it closes.
  virtual std::span<const Gateway> RoutesFor(IPAddr addr) const = 0;
  virtual bool SupportsMultiqueue() const = 0;
  // A further reader of a multiqueue device.
  virtual Result<std::unique_ptr<Device>> NewMultiQueueReader() = 0;
};

// What a factory is handed: the networks of the engine's certificate, and
// the adapter's settings from tun (dev, mtu, routes).
struct DeviceSpec {
  std::vector<IPPrefix> networks;
  std::string name;
  int mtu = 1300;
  std::vector<Route> routes;
  // Ask the kernel for its offloads (a tun opens without them where it
  // refuses).
  bool offloads = true;
  // Readers of the device: more than one asks for a queue each, a flow
  // always on one.
  int queues = 1;
  // The largest packet the kernel hands the device's readers (its TCP
  // segments' size), 0 for the kernel's own: set so that the datagrams cut
  // from one read go in one send.
  int max_segment = 0;
};
using DeviceFactory = std::function<Result<std::unique_ptr<Device>>(const DeviceSpec&)>;

// The gateway route tree of a device's unsafe routes, for RoutesFor.
class RouteTree {
 public:
  explicit RouteTree(const std::vector<Route>& routes);
  std::span<const Gateway> For(IPAddr a) const;

 private:
  PrefixTable<std::vector<Gateway>> table_;
};

}  // namespace korvel::dadaze::engine
