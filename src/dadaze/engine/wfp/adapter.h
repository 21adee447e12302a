// The Windows overlay adapter's own steps around the operating system's
// (AdapterOS: addresses, routes, flushing, the device itself): its keys,
// read when it is made (tun.windows_bypass_wdf, tun.network_category), its
// activation (addresses and routes, then the network-category task, then
// the firewall bypass), its routes in the system's table, its reload of
// them, and its close (flush, the bypass session, the device). Create,
// activate, reload and close run on the thread that drives the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/sleeper.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/device.h"
#include "dadaze/engine/logger.h"
#include "dadaze/engine/pki.h"
#include "dadaze/engine/wfp/category.h"
#include "dadaze/engine/wfp/wfp.h"

namespace korvel::dadaze::engine::wfp {

// A route in the system's table on the adapter.
struct OSRoute {
  IPPrefix prefix;
  IPAddr next_hop;  // unspecified: 0.0.0.0 or ::
  int metric = 0;
  auto operator<=>(const OSRoute&) const = default;
};
// The routes the system gets: those marked Install that have gateways or
// are peer routes, each with the unspecified next hop of its family and its
// metric (0 for a peer route).
std::vector<OSRoute> SystemRoutes(const std::vector<Route>& routes);

class AdapterOS {
 public:
  virtual ~AdapterOS() = default;
  virtual uint64_t Luid() const = 0;
  virtual Guid AdapterGuid() const = 0;
  virtual Status SetAddresses(const std::vector<IPPrefix>& networks) = 0;
  virtual Status AddRoute(const OSRoute& r) = 0;
  virtual Status DeleteRoute(const OSRoute& r) = 0;
  // Routes, addresses and DNS settings, IPv4 and IPv6.
  virtual void Flush() = 0;
  virtual Status CloseDevice() = 0;
};

// Runs a task on a thread of its own (a test runs it at once).
using TaskStarter = std::function<void(std::function<void()>)>;
TaskStarter ThreadStarter();

class WinTun {
 public:
  struct Deps {
    AdapterOS* os = nullptr;
    Api* wfp = nullptr;
    Com* com = nullptr;
    TaskStarter start;
    Sleeper sleep;  // between the network category's attempts
  };
  // newTun: reads tun.windows_bypass_wdf (default true) and
  // tun.network_category (default "private"; its parse error is the
  // creation's), and the routes.
  static Result<std::unique_ptr<WinTun>> New(const Node& root, const CertState& cs,
                                             const Logger& log, Deps deps);
  ~WinTun();

  Status Activate();
  // A configuration reload: the routes when a route key changed; a failure
  // logs "failed to reload tun device" and keeps the routes.
  Status Reload(const Node& root, const Node& before);
  Status Close();

  bool bypass_wdf() const { return bypass_wdf_; }
  const ParsedCategory& category() const { return category_; }
  bool has_bypass() const { return wdf_bypass_ != nullptr; }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  WinTun() = default;
  // installInterfaceBypass: the session, or null after a logged failure.
  std::unique_ptr<Session> InstallInterfaceBypass();

  Logger log_ = Logger::Discard();
  Deps d_;
  const CertState* cs_ = nullptr;
  std::vector<IPPrefix> networks_;
  std::vector<Route> routes_;
  bool bypass_wdf_ = true;
  ParsedCategory category_;
  std::unique_ptr<Session> wdf_bypass_;
  bool closed_ = false;
};

}  // namespace korvel::dadaze::engine::wfp
