// The engine's settings besides pki and firewall, read from the tree: the
// overlay adapter (tun), the listener (listen), the lighthouse and static
// host map, punching, relays, handshakes, timers, stats and logging. Each
// reader checks its section whole and returns an immutable value; a reload
// swaps in a new value only when the reader accepted the new section.
#pragma once

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"
#include "base/ip.h"
#include "dadaze/engine/addr.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/device.h"
#include "dadaze/engine/logger.h"
#include "dadaze/engine/nicfinder/nicfinder.h"
#include "dadaze/engine/peers.h"
#include "dadaze/engine/pki.h"

namespace korvel::dadaze::engine {

struct TunSettings {
  bool disabled = false;
  std::string dev;
  int mtu = 1300;
  std::vector<Route> routes;  // tun.routes, tun.unsafe_routes, then the peer networks'
};
// tun: dev, mtu, and the routes (GetAllRoutesFromConfig). The Windows
// adapter's network_category and windows_bypass_wdf are read and ignored.
Result<TunSettings> ReadTun(const Node& root, const CertState& cs);
// The same without the routes.
Result<TunSettings> ReadTunDevice(const Node& root);

// The adapter's routes: tun.routes (each {route, mtu} inside our networks),
// tun.unsafe_routes (each {route, via, mtu, metric, install}; route outside
// our networks and not beginning inside a peer network, via one gateway or
// a list of {gateway, weight} inside our networks), then one peer route per
// tun.peer_networks entry. With before (the configuration last applied)
// nothing is computed unless one of those three keys changed. Errors carry
// the context "Could not parse tun.routes", "... tun.peer_networks" or
// "... tun.unsafe_routes".
struct AdapterRoutes {
  bool recomputed = false;
  std::vector<Route> routes;
};
Result<AdapterRoutes> GetAllRoutesFromConfig(const Node& root, const CertState& cs,
                                             const Node* before);

struct ListenSettings {
  std::string host;
  int port = 0;
};
Result<ListenSettings> ReadListen(const Node& root);

// An allow list of underlay addresses (lighthouse.remote_allow_list and
// local_allow_list): prefixes mapped to true or false, the longest match
// deciding. An address no prefix holds is allowed, unless every prefix of
// its family says true (a list of only allowances), which denies the rest
// of that family. local_allow_list may also hold "interfaces", a map of
// name patterns (regular expressions, whole names) to true or false; an
// interface no pattern matches is looked at unless every pattern says true.
class AllowList : public nicfinder::Filter {
 public:
  bool Allow(IPAddr a) const override;
  bool AllowName(const std::string& name) const override;

 private:
  friend Result<AllowList> ReadAllowList(const Node* n, std::string_view key, bool interfaces);
  PrefixTable<bool> table_;
  bool deny_other_v4_ = false, deny_other_v6_ = false;
  std::vector<std::pair<std::regex, bool>> names_;
  bool deny_other_names_ = false;
};
Result<AllowList> ReadAllowList(const Node* n, std::string_view key, bool interfaces);

struct LighthouseSettings {
  bool am_lighthouse = false;
  Duration interval = std::chrono::seconds(10);
  std::vector<IPAddr> hosts;
  std::map<IPAddr, std::vector<AddrPort>> static_map;
  std::vector<AddrPort> advertise;
  AllowList remote_allow, local_allow;
};
// lighthouse (am_lighthouse, interval in seconds, hosts, advertise_addrs,
// remote_allow_list, local_allow_list) and static_host_map (overlay address
// to a list of "host:port", names resolved now). A lighthouse host must have
// a static_host_map entry; addresses outside the overlay (our networks and
// the peer networks, peers) draw a warning.
Result<LighthouseSettings> ReadLighthouse(const Node& root, const CertState& cs,
                                          const PrefixTable<bool>* peers, const Logger& log);

struct Settings {
  Duration try_interval = std::chrono::milliseconds(100);
  int retries = 10;
  bool punch = false;
  bool respond = false;
  Duration punch_delay = std::chrono::seconds(1);
  bool am_relay = false;
  bool use_relays = true;
  std::vector<IPAddr> relays;
  Duration alive = std::chrono::seconds(5);
  Duration pending_deletion = std::chrono::seconds(10);
  bool message_metrics = false;
  Level level = Level::kInfo;
};
// punchy, relay, handshakes, timers (connection_alive_interval and
// pending_deletion_interval in seconds), stats.message_metrics and
// logging.level.
Result<Settings> ReadSettings(const Node& root, const CertState& cs);

}  // namespace korvel::dadaze::engine
