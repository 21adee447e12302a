#include "dadaze/engine/wfp/listener.h"

namespace korvel::dadaze::engine::wfp {

void BypassConn::Install(const Node& root) {
  Result<bool> on =
      ReadBool(root.At("listen.windows_bypass_wdf"), "listen.windows_bypass_wdf", true);
  if (!on || !*on) return;
  Result<AddrPort> local = conn_->LocalAddr();
  if (!local) {
    l_.Warn("Failed to query listener port for WFP bypass", {{"error", local.error().text()}});
    return;
  }
  Result<std::unique_ptr<Session>> s = PermitUDPPort(*api_, local->port);
  if (!s) {
    l_.Warn("Failed to install WFP bypass filters for listener", {{"error", s.error().text()}});
    return;
  }
  l_.Info("Installed WFP filters bypassing Windows Defender Firewall on UDP listener port",
          {{"port", std::to_string(local->port)}});
  session_ = std::move(*s);
}

void BypassConn::ReloadConfig(const Node& root) {
  std::call_once(install_once_, [&] { Install(root); });
  conn_->ReloadConfig(root);
}

Status BypassConn::Close() {
  if (closed_) return closed_result_;
  closed_ = true;
  if (session_) {
    session_->Close();
    session_.reset();
  }
  closed_result_ = conn_->Close();
  return closed_result_;
}

Result<std::unique_ptr<BypassConn>> NewListener(const Logger& l, const IPAddr& ip, uint16_t port,
                                                bool multi, int batch, Opener& open, Api& api) {
  if (multi) return Fail("multiple udp listeners not supported on windows");
  Result<std::unique_ptr<Conn>> c = open.RegisteredIO(ip, port, batch);
  if (!c) {
    l.Error("Falling back to standard udp sockets", {{"error", c.error().text()}});
    c = open.Standard(ip, port, batch);
    if (!c) return Fail(c.error());
  }
  return std::make_unique<BypassConn>(std::move(*c), l, api);
}

void NetworkChangeMonitor::Start(const std::function<void()>& cb) {
  if (!enabled_ || !cb) return;
  (void)ctx_.Done();
}

}  // namespace korvel::dadaze::engine::wfp
