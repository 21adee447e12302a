// The running engine behind a Control handle: its settings holders, the
// tunnels, the packet path (datapath.h, which holds the listener and the
// device), its threads (the UDP reader, a reader per device queue, the
// timers; the path's own writers) and the lifecycle, timers and reload
// around them. Only this module's files see it. Members marked "any
// thread" are safe from every thread; the rest belong to the thread that
// creates, starts, reloads or stops the engine (the caller's), under
// run_mu_ where a reload touches them too.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/datapath.h"
#include "dadaze/engine/device.h"
#include "dadaze/engine/device_io.h"
#include "dadaze/engine/firewall.h"
#include "dadaze/engine/handshake.h"
#include "dadaze/engine/hostmap.h"
#include "dadaze/engine/lighthouse.h"
#include "dadaze/engine/logger.h"
#include "dadaze/engine/pki.h"
#include "dadaze/engine/receive.h"
#include "dadaze/engine/relay.h"
#include "dadaze/engine/send.h"
#include "dadaze/engine/settings.h"
#include "dadaze/engine/tun.h"
#include "dadaze/engine/udp.h"
#include "dadaze/engine/wire.h"

namespace korvel::dadaze::engine {

// The largest segment a tun device of this MTU is to hand up (see
// DeviceSpec::max_segment), 0 for the kernel's own.
int MaxSegment(int mtu);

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
  // The packet path: what its parts share, the send surface, the UDP
  // readers and the device's queues (each part refers to those before it;
  // the device's readers ask the UDP readers' load only once they run).
  DataPath data{*this};
  Sender send{data};
  DeviceIO dev{data, send, recv};
  Receiver recv{data, send, dev};
  HandshakeManager hs{*this};
  RelayManager relay{*this};
  std::unique_ptr<LightHouse> lh;

  std::shared_ptr<const Settings> settings() const;
  // The port the listener is bound to (0 in a test).
  uint16_t ListenPort() const { return data.ListenPort(); }

  // Ends a tunnel, telling the peer first when tell is set.
  void CloseHost(const HostPtr& h, bool tell, std::string_view why);
  // Our own overlay networks (fixed for the engine's life).
  const PrefixTable<bool>& OwnNetworks() const { return own_nets_; }
  bool MessageMetrics() const { return message_metrics_.load(std::memory_order_relaxed); }

 private:
  friend class Control;
  Engine(std::shared_ptr<Config> config, std::string build, Logger log)
      : log(std::move(log)), pki(nullptr), config_(std::move(config)), build_(std::move(build)) {}

  Status ReadAll(const Node& root) REQUIRES(run_mu_);
  Status ApplyReload(const Node& root);
  void Timers();
  void Liveness(int64_t now);
  void RecheckTunnels(bool own_changed);
  Status Rebind(const ListenSettings& l) REQUIRES(run_mu_);

  std::shared_ptr<Config> config_;
  const std::string build_;
  bool test_ = false;
  int handler_ = 0;
  std::atomic<int> state_{1};

  // Creating, starting, stopping and reloading, one at a time: what they
  // set up and what a reload compares with.
  Mutex run_mu_;
  // What each holder runs, to compare a reload's sections with.
  Node applied_ GUARDED_BY(run_mu_);
  // tun.peer_networks as the firewall and the lighthouse last took it: each
  // holder re-reads it by its own trigger and keeps its state on a failure.
  Node fw_peers_ GUARDED_BY(run_mu_), lh_peers_ GUARDED_BY(run_mu_);
  TunSettings tun_ GUARDED_BY(run_mu_);
  ListenSettings listen_ GUARDED_BY(run_mu_);
  mutable Mutex settings_mu_;
  std::shared_ptr<const Settings> settings_ GUARDED_BY(settings_mu_);
  std::atomic<bool> message_metrics_{false};
  PrefixTable<bool> own_nets_;  // set before the engine is shared

  Tun* tun_dev_ GUARDED_BY(run_mu_) = nullptr;  // the path's device when it is our own tun
  bool started_ GUARDED_BY(run_mu_) = false;

  std::atomic<bool> stopping_{false};
  Mutex timer_mu_;
  CondVar timer_cv_;
  std::thread udp_thread_ GUARDED_BY(run_mu_), timer_thread_ GUARDED_BY(run_mu_);
  std::unique_ptr<Frame> timer_frame_ GUARDED_BY(run_mu_);    // the timer thread's ThreadFrame()
  std::vector<std::thread> dev_threads_ GUARDED_BY(run_mu_);  // a reader per device queue
  int queues_ GUARDED_BY(run_mu_) = 1;
};

}  // namespace korvel::dadaze::engine
