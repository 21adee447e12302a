// The running engine behind a Control handle: its settings holders, the
// tunnels, the listener, the device and the three threads (UDP reader,
// device reader, timers), and the two packet paths. Only this module's
// files see it. Members marked "any thread" are safe from every thread;
// the rest belong to the thread that creates, starts, reloads or stops the
// engine (the caller's).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "dadaze/engine/config.h"
#include "dadaze/engine/device.h"
#include "dadaze/engine/firewall.h"
#include "dadaze/engine/handshake.h"
#include "dadaze/engine/hostmap.h"
#include "dadaze/engine/lighthouse.h"
#include "dadaze/engine/logger.h"
#include "dadaze/engine/pki.h"
#include "dadaze/engine/relay.h"
#include "dadaze/engine/settings.h"
#include "dadaze/engine/tun.h"
#include "dadaze/engine/udp.h"
#include "dadaze/engine/wire.h"

namespace korvel::dadaze::engine {

// A datagram under construction: the payload goes at kHeadroom, so that a
// data header (16 bytes) and, for a relayed path, a relay frame's header
// and relay id (20 more) fit before it, and the tags after it.
inline constexpr size_t kHeadroom = wire::kHeaderSize * 2 + wire::kRelayIdSize;
inline constexpr size_t kMaxPayload = 65535;
struct Frame {
  uint8_t buf[kHeadroom + kMaxPayload + 2 * wire::kTagSize];
  uint8_t* payload() { return buf + kHeadroom; }
};
// Each thread's own frame for what it sends (allocated once per thread).
Frame& ThreadFrame();

int64_t SteadyNow();

class Engine {
 public:
  static Result<std::shared_ptr<Engine>> Create(std::shared_ptr<Config> config, bool test,
                                                std::string build, Logger logger,
                                                DeviceFactory factory);
  ~Engine();

  Status Start();
  void Stop();
  int State() const { return state_.load(); }

  // --- used by the components; any thread ---
  const Logger log;
  PKI pki;
  HostMap hosts;
  HandshakeManager hs{*this};
  RelayManager relay{*this};
  std::unique_ptr<LightHouse> lh;

  std::shared_ptr<const Settings> settings() const;
  const Firewall& firewall() const { return *fw_.load(std::memory_order_acquire); }
  // The same, or null before the first one is built (never once the engine
  // exists: Create builds it before the listener opens).
  const Firewall* CurrentFirewall() const { return fw_.load(std::memory_order_acquire); }
  // The port the listener is bound to (0 in a test).
  uint16_t ListenPort() const;

  // Sends a whole datagram (a handshake message) along p.
  void SendRaw(const Path& p, std::span<const uint8_t> datagram);
  // Seals the len payload bytes at f.payload() for h with subtype sub and
  // sends it along h's path; false when it could not go.
  bool SendData(HostInfo& h, uint8_t sub, Frame& f, size_t len);
  // Writes a data header of subtype sub for h at dg and seals the len bytes
  // after it in place, the tag following them; false without keys.
  bool Seal(HostInfo& h, uint8_t sub, uint8_t* dg, size_t len);
  // Sends one whole datagram to an underlay address.
  bool SendDirect(const AddrPort& to, std::span<const uint8_t> dg);
  // The same for a payload anywhere (copied into the thread's frame).
  bool SendPayload(HostInfo& h, uint8_t sub, std::span<const uint8_t> payload);
  // Ends a tunnel, telling the peer first when tell is set.
  void CloseHost(const HostPtr& h, bool tell, std::string_view why);
  // Handles a datagram that came along path (directly or out of a relay
  // frame); buf may be changed in place.
  void Inbound(std::span<uint8_t> buf, const Path& from);
  // Sends one overlay packet that lies at f.payload() toward its peer.
  void Outbound(std::span<uint8_t> pkt, Frame& f);
  // Our own overlay networks (fixed for the engine's life).
  const PrefixTable<bool>& OwnNetworks() const { return own_nets_; }
  bool MessageMetrics() const { return message_metrics_.load(std::memory_order_relaxed); }

 private:
  friend class Control;
  Engine(std::shared_ptr<Config> config, std::string build, Logger log)
      : log(std::move(log)), pki(nullptr), config_(std::move(config)), build_(std::move(build)) {}

  Status ReadAll(const Node& root);
  Status ApplyReload(const Node& root);
  void UDPReader(UDPConn* conn);
  void DeviceReader();
  void Timers();
  void HandleData(const HostPtr& h, const wire::Header& hdr, std::span<uint8_t> buf, size_t len,
                  const Path& from);
  void Deliver(const HostPtr& h, std::span<uint8_t> pkt);
  void EchoReply(std::span<const uint8_t> pkt);
  void Liveness(int64_t now);
  void RecheckTunnels(bool own_changed);
  Status Rebind(const ListenSettings& l);
  void SetFirewall(std::unique_ptr<Firewall> f);

  std::shared_ptr<Config> config_;
  const std::string build_;
  bool test_ = false;
  int handler_ = 0;
  std::atomic<int> state_{1};

  // What each holder runs, to compare a reload's sections with.
  Node applied_;
  // tun.peer_networks as the firewall and the lighthouse last took it: each
  // holder re-reads it by its own trigger and keeps its state on a failure.
  Node fw_peers_, lh_peers_;
  TunSettings tun_;
  ListenSettings listen_;
  mutable std::mutex settings_mu_;
  std::shared_ptr<const Settings> settings_;
  std::atomic<bool> message_metrics_{false};
  PrefixTable<bool> own_nets_;

  std::atomic<const Firewall*> fw_{nullptr};
  std::vector<std::unique_ptr<Firewall>> firewalls_;  // every one built, until the engine ends

  mutable std::shared_mutex udp_mu_;  // shared: a send; unique: a rebind
  std::unique_ptr<UDPConn> udp_;
  std::unique_ptr<Device> device_;
  Tun* tun_dev_ = nullptr;  // device_ when it is our own tun
  bool started_ = false;

  std::mutex run_mu_;  // start, stop and reload
  std::atomic<bool> stopping_{false};
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::thread udp_thread_, dev_thread_, timer_thread_;
};

}  // namespace korvel::dadaze::engine
