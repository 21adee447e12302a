// The outside prober: one Run starts a throwaway overlay instance inside
// the control process as an ordinary member of an org (a short-lived probe
// certificate), handshakes with every target directly at its public
// underlay addresses and, for the targets that ask, sends three ICMPv6
// echo requests through the finished tunnel and counts the answers.
// Nothing of the instance survives the call: an ephemeral UDP port, no
// operating-system device (an in-memory echo device stands in), no files,
// its log discarded by the caller's logger.
//
// Threads: Run is one caller's; the engine calls the echo device's Read
// from its device reader and Write from its UDP reader while Run's loop
// sends and counts, so the device's echo bookkeeping sits behind its own
// mutex. A Key may be shared by runs that don't overlap.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "base/sleeper.h"
#include "base/timefmt.h"
#include "dadaze/engine/device.h"
#include "dadaze/engine/logger.h"

namespace korvel::edge::probe {

// One thing to probe.
struct Target {
  std::string Placement;  // the result's key
  std::optional<IPAddr> VPNAddr;
  std::vector<std::string> Underlay;  // "ip:port" / "[ip6]:port", in the order to try
  bool Echo = false;                  // echo through the tunnel (IPv6 targets only)
};

struct Result {
  bool OK = false;
  Duration RTT{0};  // start to the tick that saw the handshake; 0 when not OK
  std::string Err;  // empty when OK
  int EchoSent = 0;
  int EchoReplies = 0;
  bool operator==(const Result&) const = default;
};

// An X25519 key pair; the probe certificate is issued for its public half.
class Key {
 public:
  static korvel::Result<Key> NewKey();
  Bytes Pub() const { return pub_; }
  const Bytes& Priv() const { return priv_; }

 private:
  Bytes priv_, pub_;
};

// The engine as one run drives it: made from the YAML configuration with
// the echo device's hook, started, asked for established tunnels, told to
// handshake and to close tunnels, stopped.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
  // Whether an established tunnel (not a handshake under way) exists.
  virtual bool Established(IPAddr vpn) = 0;
  virtual void StartHandshake(IPAddr vpn) = 0;
  // Closes the tunnel, telling the peer.
  virtual void CloseTunnel(IPAddr vpn) = 0;
};
using EngineMaker = std::function<korvel::Result<std::unique_ptr<Engine>>(
    std::string_view yaml, std::string_view build, const dadaze::engine::Logger& logger,
    dadaze::engine::DeviceFactory factory)>;

// The overlay engine of this build (dadaze/engine).
korvel::Result<std::unique_ptr<Engine>> OverlayEngine(std::string_view yaml, std::string_view build,
                                                      const dadaze::engine::Logger& logger,
                                                      dadaze::engine::DeviceFactory factory);

// How a run waits and tells time; the defaults are the system clock and a
// sleep that ends early when ctx is cancelled.
struct Timing {
  korvel::Clock Now;
  Sleeper Sleep;
};

struct Options {
  EngineMaker Make;  // empty: OverlayEngine
  Timing clock;
};

// One run. No targets: an empty map and nothing started. On success one
// result per distinct Placement; a certificate, configuration or engine
// error ends the run with no map; a cancelled ctx answers the results so
// far (pending targets "cancelled") beside the context's error.
struct Probed {
  std::optional<std::map<std::string, Result>> results;
  Status err;
};
Probed Run(const Context& ctx, const dadaze::engine::Logger& logger, const Key& key,
           std::string_view cert_pem, const std::vector<std::string>& ca_pems,
           const std::vector<Target>& targets, Duration limit, std::string_view listen,
           const Options& opts = {});

// --- parts of a run, for the tests ---

struct FirewallRule {
  std::string port, proto, cidr;
  bool operator==(const FirewallRule&) const = default;
};
struct Rules {
  std::vector<FirewallRule> outbound, inbound;
};
// One "any"/"icmp" host rule per echo address, in both directions.
Rules firewallFor(const std::vector<IPAddr>& echo);

// The address of the certificate's first network.
korvel::Result<IPAddr> certAddr(std::string_view cert_pem);

// An IPv6 echo request (40 + 20 bytes; data "korvel-probe"), its ICMPv6
// checksum over the pseudo-header.
korvel::Result<Bytes> echoRequest(IPAddr src, IPAddr dst, uint16_t id, uint16_t seq);

// The instance's configuration: exactly the ten top-level keys.
korvel::Result<std::string> probeConfig(
    const Key& key, std::string_view cert_pem, const std::vector<std::string>& ca_pems,
    const std::map<std::string, std::vector<std::string>>& hosts, const Rules& rules,
    std::string_view listen);

// The in-memory device: queues the run's echo requests for the engine to
// read and counts the replies the engine writes.
class EchoDevice final : public dadaze::engine::Device {
 public:
  EchoDevice(IPAddr src, std::vector<IPAddr> targets);

  Status Activate() override { return Ok(); }
  Status Close() override;
  std::string Name() const override { return "korvel-probe"; }
  std::vector<IPPrefix> Networks() const override;
  korvel::Result<size_t> Read(std::span<uint8_t> buf) override;
  korvel::Result<size_t> Write(std::span<const uint8_t> packet) override;
  std::span<const dadaze::engine::Gateway> RoutesFor(IPAddr) const override { return {}; }
  bool SupportsMultiqueue() const override { return false; }
  korvel::Result<std::unique_ptr<dadaze::engine::Device>> NewMultiQueueReader() override;

  void setNetworks(std::vector<IPPrefix> nets);
  // Queues seq 1..3 to an echo target (others: nothing).
  void send(IPAddr addr, uint16_t id);
  // Replies counted for the address.
  int answered(IPAddr addr);

 private:
  struct echoKey {
    IPAddr addr;
    uint16_t id = 0, seq = 0;
    auto operator<=>(const echoKey&) const = default;
  };
  const IPAddr src_;
  const std::vector<IPAddr> targets_;
  const size_t cap_;
  mutable Mutex mu_;
  CondVar cv_;
  std::vector<IPPrefix> nets_ GUARDED_BY(mu_);
  std::deque<Bytes> out_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  std::set<echoKey> want_ GUARDED_BY(mu_);
  std::map<IPAddr, int> replies_ GUARDED_BY(mu_);
};

}  // namespace korvel::edge::probe
