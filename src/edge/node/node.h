// Node: the site node, the edge role on a site's gateway or site relay
// (`korvel edge --mode node`). It enrols once with a single-use
// infrastructure code, then checks in at a fixed interval, reports its
// health and puts each delivered document into effect: the overlay
// configuration and certificate (an engine instance in this process), the
// node document that pins its image, and on a gateway the nftables ruleset,
// the NAT64 translator and the HTTPS front's certificate. Every document in
// effect has a last good copy that start-up puts back, and the forwarding
// switches follow what is in order: IPv4 while an instance runs and the
// ruleset is good, IPv6 only while the translator is good as well.
//
// Threads: Run's task does start-up, enrolment, every check-in and every
// apply, one after another. mu_ guards the engine handles, the running pair,
// the apply table and the four state flags, and is never held across a call
// into the engine, an applier, a switch or the file system. The flow and
// LAN address readers run in tasks of their own (counters.cc) and may
// outlive the call that started them.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sleeper.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/engine.h"
#include "edge/device/device.h"
#include "edge/ignition/ignition.h"
#include "edge/nat64apply/nat64apply.h"
#include "edge/nftapply/nftapply.h"
#include "protocol/records.h"
#include "render/nft/nat64.h"

namespace korvel::edge::node {

// A forwarding switch.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual Status Set(bool on) const = 0;
};
// The switch file of nftapply as a Forwarder.
class SwitchFile final : public Forwarder {
 public:
  explicit SwitchFile(std::string path) : f_{std::move(path)} {}
  Status Set(bool on) const override { return f_.Set(on); }
  Result<bool> On() const { return f_.On(); }

 private:
  nftapply::Forwarding f_;
};

// The gateway's HTTPS front as the node drives it: its TLS holder, its
// table of fronts and its listener.
class HTTPSFront {
 public:
  virtual ~HTTPSFront() = default;
  // The "tls" document into the holder; a refusal changes nothing.
  virtual Status Load(std::string_view doc) = 0;
  // The certificate request due, in unpadded base64url, or none.
  virtual Result<std::optional<std::string>> CSR() = 0;
  virtual void SetFronts(const std::vector<render::nft::NAT64Front>& fronts) = 0;
  // Listens on the TCP address and serves in tasks of its own.
  virtual Status Start(const std::string& listen) = 0;
  virtual Status Close() = 0;
};

// One connection-tracking entry.
struct Flow {
  uint8_t Proto = 0;
  IPAddr OrigDst;  // the destination in the original direction
  uint16_t OrigPort = 0;
  IPAddr ReplySrc;  // the source in the reply direction
};
using FlowReader = std::function<Result<std::vector<Flow>>()>;
using LANReader = std::function<Result<std::vector<std::string>>()>;

struct Config {
  ignition::Params Params;
  std::string StateDir, CodeFile;
  Duration Interval{};  // 0: 5 minutes
  std::shared_ptr<const net::HttpClient> HTTP;
  // Where the node's lines go, one call per line; empty: standard output.
  std::function<void(const std::string&)> Log;
  std::shared_ptr<const nftapply::Applier> Nft;
  std::shared_ptr<const Forwarder> Forward;
  std::shared_ptr<const nat64apply::Applier> Nat64;
  std::shared_ptr<const Forwarder> Forward6;
  std::shared_ptr<HTTPSFront> Front;
  std::string FrontListen;
  bool TunDisabled = false;  // tun.disabled forced on in every built configuration
  std::string ListenHost;    // replaces listen.host (and port 0) when set
  FlowReader Flows;          // empty: the kernel's connection-tracking table
  LANReader LANAddrs;        // empty: the LAN interface's IPv4 addresses
  // The waits between check-ins and enrolment attempts; by default SleepFor.
  Sleeper Sleep;
};

// "identity.json": the device client's two keys, standard base64.
struct IdentityFile {
  Bytes Seed, Host;
};
BOOST_DESCRIBE_STRUCT(IdentityFile, (), (Seed, Host))

// The enrolment retry wait after the n-th failure (1-based): 2 s doubling,
// at most 60 s.
Duration EnrolWait(int n);

// Invalid UTF-8 made "?", then cut to at most 200 bytes at a character
// boundary.
std::string trunc(std::string_view s);

// Counts translated flows by protocol and original destination; the note
// says what was left out.
std::pair<std::map<std::string, int64_t>, std::string> CountFlows(const std::vector<Flow>& flows);
// Keeps the 64 first keys in byte order; answers how many went.
template <class M>
int capKeys(M& m) {
  int removed = 0;
  while (m.size() > 64) {
    m.erase(std::prev(m.end()));
    ++removed;
  }
  return removed;
}
// The interface of the lowest-metric IPv4 default route in a
// /proc/net/route text, or empty.
std::string defaultRouteIface(std::string_view route_table);
struct IfaceAddr {
  IPAddr ip;
  int prefix = 0;
};
// IPv4 addresses other than loopback and link-local, as "a.b.c.d/n".
std::vector<std::string> ifaceLANAddrs(const std::vector<IfaceAddr>& addrs);
// The default flow reader: the kernel's connection-tracking table.
Result<std::vector<Flow>> conntrackFlows();

class Node {
 public:
  static Result<std::unique_ptr<Node>> Open(Config cfg);
  ~Node();

  // Start-up, enrolment and the check-in loop until ctx ends; always Ok.
  Status Run(const Context& ctx);
  Status Checkin(const Context& ctx);
  protocol::Health Health();
  std::optional<protocol::GatewayCounters> GatewayCounters(const Context& ctx);

  // The device client's apply step: an error refuses the whole batch.
  Status apply(const std::map<std::string, protocol::Doc>& docs,
               const std::map<std::string, Bytes>& contents);

  std::string Dev() const;
  bool Forwarding() const;
  bool Forwarding6() const;
  bool Running() const;
  bool NftOK() const;
  bool NatOK() const;
  std::map<std::string, protocol::LastApply> Applies() const;
  device::Device& Device() { return *d_; }

 private:
  struct Pair {
    Bytes config, cert;
  };
  struct Built {
    std::shared_ptr<dadaze::engine::Config> cfg;
    std::string text;
  };
  struct FlowCache {
    std::map<std::string, int64_t> counts;
    std::string cut;
    Time at{};
  };
  struct LANState;
  struct FlowState;

  Node() = default;
  void InitReaders();
  bool Gateway() const { return cfg_.Params.kind == "gateway"; }
  void Line(const std::string& s) const;
  void record(const std::string& kind, const std::string& fp, const std::string& result,
              const std::string& detail);

  Status enrol(const Context& ctx);
  // After a check-in that passed: a refusal of an nft doc or a pair that
  // control no longer delivers gives way to the held doc, once it is in effect.
  void settleWithdrawn();
  void startup(const Context& ctx);

  Status checkPin(std::string_view doc, const std::string& fp);
  Result<Built> build(const Bytes& config, const Bytes& cert, const std::string& cert_path) const;
  Status test(const Bytes& config, const Bytes& cert);
  Status swap(const Bytes& config, const Bytes& cert);
  Status start(const Pair& p, const std::string& cert_path);
  void stop();
  Status writeKey() const;
  std::string pki(const std::string& name) const;

  Status withdrawUnguarded(const Context& ctx, std::string_view ruleset);
  Status applyNat64(const Context& ctx, const std::map<std::string, protocol::Doc>& docs,
                    const std::map<std::string, Bytes>& contents, const device::State& snap);
  void restoreNat64(const Context& ctx);
  std::string nat64Tun(std::optional<std::string_view> doc) const;
  void syncFronts();
  void setForwarding(bool on);
  void setForwarding6(bool on);
  void reconcileForwarding();

  Result<std::vector<Flow>> readFlows(const Context& ctx);
  std::vector<std::string> lanAddrs();
  int64_t noRuleDrops() const;

  Config cfg_;
  std::unique_ptr<device::Device> d_;
  dadaze::engine::Logger log_;
  std::string overlay_tun_;     // the native profile's overlay device
  bool front_started_ = false;  // Run's task only

  mutable Mutex mu_;
  std::unique_ptr<dadaze::engine::Control> ctrl_ GUARDED_BY(mu_);
  std::shared_ptr<dadaze::engine::Config> nc_ GUARDED_BY(mu_);
  std::optional<Pair> running_ GUARDED_BY(mu_);
  std::map<std::string, protocol::LastApply> applies_ GUARDED_BY(mu_);
  bool nftOK_ GUARDED_BY(mu_) = false;
  bool fwd_ GUARDED_BY(mu_) = false;
  bool natOK_ GUARDED_BY(mu_) = false;
  bool fwd6_ GUARDED_BY(mu_) = false;
  FlowCache flows_ GUARDED_BY(mu_);
  std::shared_ptr<FlowState> flow_state_;  // the busy flag, shared with reader tasks
  std::shared_ptr<LANState> lan_;          // its own lock, shared with reader tasks
};

}  // namespace korvel::edge::node

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::edge::node::IdentityFile);
KORVEL_JSON_EXTERN(Marshal, korvel::edge::node::IdentityFile);
