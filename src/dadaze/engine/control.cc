#include <algorithm>

#include "dadaze/engine/engine.h"
#include "dadaze/engine/running_engine.h"

namespace korvel::dadaze::engine {
namespace {

HostRecord RecordOf(const HostInfo& h) {
  HostRecord r;
  r.vpn_addrs = h.vpn_addrs;
  r.local_index = h.local_index;
  r.remote_index = h.remote_index.load();
  r.message_counter = h.sent.load();
  const Path p = h.GetPath();
  if (p.relayed) {
    r.relay = p.relay;
  } else if (p.addr.valid()) {
    r.remote = p.addr.String();
  }
  if (h.cert) {
    r.cert_name = h.cert->cert.Name();
    r.fingerprint = h.cert->fingerprint;
  }
  return r;
}

std::vector<HostRecord> Records(std::vector<HostPtr> hosts) {
  std::sort(hosts.begin(), hosts.end(),
            [](const HostPtr& a, const HostPtr& b) { return a->local_index < b->local_index; });
  std::vector<HostRecord> out;
  out.reserve(hosts.size());
  for (const HostPtr& h : hosts) out.push_back(RecordOf(*h));
  return out;
}

}  // namespace

Control::Control(std::shared_ptr<Engine> e) : e_(std::move(e)) {}
Control::~Control() { Stop(); }

Status Control::Start() { return e_->Start(); }
void Control::Stop() { e_->Stop(); }
int Control::State() const { return e_->State(); }

std::vector<HostRecord> Control::MainHosts() const { return Records(e_->hosts.Main()); }
std::vector<HostRecord> Control::PendingHosts() const { return Records(e_->hosts.Pending()); }

std::optional<HostRecord> Control::HostFor(IPAddr vpn) const {
  HostPtr h = e_->hosts.ByVpn(vpn.Unmap());
  if (!h) return std::nullopt;
  return RecordOf(*h);
}

void Control::StartHandshake(IPAddr vpn) {
  if (e_->State() != kStateRunning) return;
  e_->hs.Start(vpn.Unmap());
}

bool Control::CloseTunnel(IPAddr vpn) {
  HostPtr h = e_->hosts.ByVpn(vpn.Unmap());
  if (!h) return false;
  e_->CloseHost(h, true, "closed by its owner");
  return true;
}

uint16_t Control::ListenPort() const { return e_->ListenPort(); }

Result<std::unique_ptr<Control>> Create(std::shared_ptr<Config> config, bool test,
                                        std::string_view build, Logger logger,
                                        DeviceFactory factory) {
  if (!config) return Fail("engine: no configuration");
  std::shared_ptr<Engine> e = KORVEL_TRY(Engine::Create(std::move(config), test, std::string(build),
                                                        std::move(logger), std::move(factory)));
  return std::make_unique<Control>(std::move(e));
}

}  // namespace korvel::dadaze::engine
