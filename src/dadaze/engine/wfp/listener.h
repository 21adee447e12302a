// The Windows UDP listener's wrapper, which carries the listener's firewall
// bypass: NewListener opens the registered-I/O listener (or the standard one
// when that fails) and wraps it; the wrapper's first ReloadConfig installs
// the bypass for the port actually bound (listen.windows_bypass_wdf, true
// by default, read then only), and Close removes it before the listener.
// The once-guard makes concurrent first calls install once. Also the
// network-change monitor, which watches nothing on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dadaze/engine/addr.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/logger.h"
#include "dadaze/engine/wfp/wfp.h"

namespace korvel::dadaze::engine::wfp {

// The operations of a UDP listener the engine uses.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<AddrPort> LocalAddr() = 0;
  virtual void ListenOut(std::function<void(const AddrPort&, std::span<const uint8_t>)> cb) = 0;
  virtual Status Rebind() = 0;
  virtual bool SupportsMultipleReaders() = 0;
  virtual Status WriteTo(std::span<const uint8_t> b, const AddrPort& to) = 0;
  virtual void ReloadConfig(const Node& root) = 0;
  virtual Status Close() = 0;
};

// How the listeners are opened.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<std::unique_ptr<Conn>> RegisteredIO(const IPAddr& ip, uint16_t port,
                                                     int batch) = 0;
  virtual Result<std::unique_ptr<Conn>> Standard(const IPAddr& ip, uint16_t port, int batch) = 0;
};

class BypassConn : public Conn {
 public:
  BypassConn(std::unique_ptr<Conn> conn, Logger l, Api& api)
      : conn_(std::move(conn)), l_(std::move(l)), api_(&api) {}
  ~BypassConn() override { (void)Close(); }

  Result<AddrPort> LocalAddr() override { return conn_->LocalAddr(); }
  void ListenOut(std::function<void(const AddrPort&, std::span<const uint8_t>)> cb) override {
    conn_->ListenOut(std::move(cb));
  }
  Status Rebind() override { return conn_->Rebind(); }
  bool SupportsMultipleReaders() override { return conn_->SupportsMultipleReaders(); }
  Status WriteTo(std::span<const uint8_t> b, const AddrPort& to) override {
    return conn_->WriteTo(b, to);
  }
  void ReloadConfig(const Node& root) override;
  Status Close() override;
  bool has_bypass() const { return session_ != nullptr; }

 private:
  void Install(const Node& root);

  std::unique_ptr<Conn> conn_;
  Logger l_;
  Api* api_;
  std::once_flag install_once_;
  std::unique_ptr<Session> session_;
  bool closed_ = false;
  Status closed_result_ = Ok();
};

// Errors: "multiple udp listeners not supported on windows"; the standard
// listener's when both fail (the registered-I/O failure logged as "Falling
// back to standard udp sockets").
Result<std::unique_ptr<BypassConn>> NewListener(const Logger& l, const IPAddr& ip, uint16_t port,
                                                bool multi, int batch, Opener& open, Api& api);

class NetworkChangeMonitor {
 public:
  NetworkChangeMonitor(Logger l, Context ctx, bool enabled)
      : l_(std::move(l)), ctx_(std::move(ctx)), enabled_(enabled) {}
  // Returns at once: nothing is watched on Windows and cb is never called.
  void Start(const std::function<void()>& cb);

 private:
  Logger l_;
  Context ctx_;
  bool enabled_;
};

}  // namespace korvel::dadaze::engine::wfp
