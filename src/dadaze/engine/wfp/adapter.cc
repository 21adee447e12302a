#include "dadaze/engine/wfp/adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "dadaze/engine/settings.h"

namespace korvel::dadaze::engine::wfp {

std::vector<OSRoute> SystemRoutes(const std::vector<Route>& routes) {
  std::vector<OSRoute> out;
  for (const Route& r : routes) {
    if (!r.Install || (r.Via.empty() && !r.Peer)) continue;
    const IPAddr hop = r.Cidr.Addr().Is4() ? IPAddr::V4({}) : IPAddr::V6({});
    out.push_back({r.Cidr.Masked(), hop, r.Peer ? 0 : r.Metric});
  }
  return out;
}

TaskStarter ThreadStarter() {
  return [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
}

Result<std::unique_ptr<WinTun>> WinTun::New(const Node& root, const CertState& cs,
                                            const Logger& log, Deps deps) {
  std::unique_ptr<WinTun> t(new WinTun);
  t->log_ = log;
  t->d_ = std::move(deps);
  t->cs_ = &cs;
  t->networks_ = cs.networks;
  t->bypass_wdf_ =
      KORVEL_TRY(ReadBool(root.At("tun.windows_bypass_wdf"), "tun.windows_bypass_wdf", true));
  const std::string cat =
      KORVEL_TRY(ReadString(root.At("tun.network_category"), "tun.network_category", "private"));
  t->category_ = KORVEL_TRY(ParseNetworkCategory(cat));
  t->routes_ = KORVEL_TRY(GetAllRoutesFromConfig(root, cs, nullptr)).routes;
  return t;
}

WinTun::~WinTun() { (void)Close(); }

std::unique_ptr<Session> WinTun::InstallInterfaceBypass() {
  Result<std::unique_ptr<Session>> s = PermitInterface(*d_.wfp, d_.os->Luid());
  const std::string where = std::string(kProduct) + " interface";
  if (!s) {
    log_.Warn("Failed to install WFP bypass filters on " + where, {{"error", s.error().text()}});
    return nullptr;
  }
  log_.Info("Installed WFP filters bypassing Windows Defender Firewall on " + where);
  return std::move(*s);
}

Status WinTun::Activate() {
  if (Status st = d_.os->SetAddresses(networks_); !st)
    return Fail(Error::Prefix("failed to set address", st.error()));
  for (const OSRoute& r : SystemRoutes(routes_)) KORVEL_TRY(d_.os->AddRoute(r));
  if (category_.set) {
    const NetworkCategory c = category_.category;
    const Guid id = d_.os->AdapterGuid();
    Logger log = log_;
    Com* com = d_.com;
    auto sleep = d_.sleep;
    d_.start([log, c, id, com, sleep] { ApplyNetworkCategory(log, c, id, *com, sleep); });
  }
  if (bypass_wdf_) wdf_bypass_ = InstallInterfaceBypass();
  return Ok();
}

Status WinTun::Reload(const Node& root, const Node& before) {
  Result<AdapterRoutes> r = GetAllRoutesFromConfig(root, *cs_, &before);
  if (!r) {
    log_.Fault(Level::kError, "failed to reload tun device", r.error());
    return Fail(r.error());
  }
  if (!r->recomputed) return Ok();
  const std::vector<OSRoute> old = SystemRoutes(routes_), now = SystemRoutes(r->routes);
  for (const OSRoute& o : old)
    if (std::find(now.begin(), now.end(), o) == now.end()) (void)d_.os->DeleteRoute(o);
  for (const OSRoute& n : now)
    if (std::find(old.begin(), old.end(), n) == old.end())
      if (Status st = d_.os->AddRoute(n); !st) {
        log_.Fault(Level::kError, "failed to reload tun device", st.error());
        return st;
      }
  routes_ = std::move(r->routes);
  return Ok();
}

Status WinTun::Close() {
  if (closed_) return Ok();
  closed_ = true;
  d_.os->Flush();
  if (wdf_bypass_) {
    wdf_bypass_->Close();
    wdf_bypass_.reset();
  }
  return d_.os->CloseDevice();
}

}  // namespace korvel::dadaze::engine::wfp
