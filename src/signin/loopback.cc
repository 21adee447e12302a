/*
 * Serves a handler on a loopback port picked by the system and shuts the server down once. Listen
 * returns a Loopback after the port is bound, so redirect_uri has a real port to name.
 */
#include "signin/loopback.h"

#include <mutex>

#include "net/draining.h"
#include "signin/callbackpage/page.h"

namespace korvel::signin {

struct Loopback::Impl {
  net::DrainingServer server;
  std::once_flag stopped;
  Impl(net::ServerOptions opts, Handler h) : server(std::move(opts), std::move(h)) {}
};

Loopback::Loopback(std::unique_ptr<Impl> impl, uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

Loopback::~Loopback() { Stop(); }

Result<std::unique_ptr<Loopback>> Loopback::Listen(Handler handler) {
  // The callback page is checked before anything can be served with it.
  (void)callbackpage::Policy();
  net::ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(10);
  opts.worker_threads = 4;
  opts.io_threads = 1;
  auto impl = std::make_unique<Impl>(opts, std::move(handler));
  Result<uint16_t> port = impl->server.ListenTcp("127.0.0.1:0");
  if (!port) return Fail(port.error());
  // The constructor is private, so std::make_unique can't call it.
  return std::unique_ptr<Loopback>(new Loopback(std::move(impl), *port));
}

std::string Loopback::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/callback";
}

void Loopback::Stop(std::chrono::milliseconds max_wait) {
  // The destructor calls Stop again, which does nothing after an explicit Stop. The first call's
  // max_wait counts, and a concurrent caller blocks until that drain ends.
  std::call_once(impl_->stopped,
                 [&] { impl_->server.Drain(max_wait, std::chrono::milliseconds(5)); });
}

}  // namespace korvel::signin
