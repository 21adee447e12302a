// The Linux overlay adapter: a tun device (IFF_TUN, no packet information,
// and where the kernel offers it a virtio-net header with its checksum and
// segmentation offloads)
// whose addresses, MTU, link state and routes are set over rtnetlink, with
// the route list of tun.routes and tun.unsafe_routes. The device exists
// while the value is open; closing the descriptor removes it, and so does
// Close where reads wait in the kernel (BlocksInRead: only that ends such a
// read, the device's queues' too). Read is for
// one reader thread, Write for one writer thread, SetRoutes and Close for
// the thread that reloads or stops the engine.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "dadaze/engine/device.h"

namespace korvel::dadaze::engine {

class Tun : public Device {
 public:
  // Opens the device named spec.name (the kernel picks "tun<N>" for an
  // empty name); nothing is configured until Activate.
  static Result<std::unique_ptr<Tun>> Open(const DeviceSpec& spec);
  ~Tun() override;

  Status Activate() override;
  Status Close() override;
  std::string Name() const override { return name_; }
  std::vector<IPPrefix> Networks() const override { return spec_.networks; }
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> packet) override;
  Result<size_t> ReadVnet(std::span<uint8_t> buf, VnetHdr& hdr) override;
  bool Polls() const override { return true; }
  Result<size_t> TryReadVnet(std::span<uint8_t> buf, VnetHdr& hdr) override;
  Status Wait() override;
  bool Nudges() const override { return true; }
  void Nudge() override;
  Status WaitOrNudge() override;
  // Where the kernel reads without waiting on demand (RWF_NOWAIT) and the
  // device is the engine's own (not persistent): the descriptor blocks.
  bool BlocksInRead() const override { return blocks_; }
  bool TakesSegments() const override { return tso_; }
  Result<size_t> WriteVnet(std::span<const Joiner::Part> parts) override;
  // Whether the device carries a virtio-net header, and which offloads the
  // kernel took (TUN_F_* bits).
  bool Vnet() const { return vnet_; }
  unsigned Offloads() const { return offloads_; }
  std::span<const Gateway> RoutesFor(IPAddr addr) const override;
  bool SupportsMultiqueue() const override { return multi_; }
  Result<std::unique_ptr<Device>> NewMultiQueueReader() override;

  const std::vector<Route>& Routes() const { return spec_.routes; }
  // Replaces the route list: routes that disappeared are removed from the
  // system, new ones added. The old gateway lists stay readable until
  // Close (RoutesFor's contract).
  Status SetRoutes(std::vector<Route> routes);

 private:
  Tun() = default;
  Status AddRoute(const Route& r, bool add);
  // One read; wait: a blocking descriptor's read waits for its packet,
  // else every read returns at once (0 bytes: nothing there).
  Result<size_t> ReadOnce(std::span<uint8_t> buf, VnetHdr& hdr, bool wait);

  DeviceSpec spec_;
  std::string name_;
  int fd_ = -1;
  int wake_ = -1;   // an eventfd that ends a waiting Read
  int nudge_ = -1;  // an eventfd that ends a WaitOrNudge
  // Waits for a packet, the close, or with nudge a nudge (taken).
  Status Await(bool nudge);
  int ifindex_ = 0;
  bool vnet_ = false;
  bool multi_ = false;
  bool queue_ = false;  // a further reader: nothing of the device to set up
  bool tso_ = false;
  bool blocks_ = false;
  unsigned offloads_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<const RouteTree*> tree_{nullptr};
  Mutex trees_mu_;
  std::vector<std::unique_ptr<RouteTree>> trees_ GUARDED_BY(trees_mu_);  // every tree, until Close
};

}  // namespace korvel::dadaze::engine
