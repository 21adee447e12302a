/*
 * Puts a bounded polling wait in front of the close of the server implementation it owns; the
 * destructor closes without that wait.
 */
#include "net/draining.h"

#include <thread>

#include "net/server_impl.h"

namespace korvel::net {

DrainingServer::DrainingServer(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<HttpServer::Impl>(std::move(opts))) {
  impl_->sync = std::move(handler);
}

DrainingServer::~DrainingServer() { Close(); }

Result<uint16_t> DrainingServer::ListenTcp(std::string_view addr) {
  return impl_->ListenTcp(addr, nullptr);
}

int DrainingServer::Active() const { return impl_->active.load(); }

void DrainingServer::Drain(std::chrono::milliseconds max_wait, std::chrono::milliseconds poll) {
  const auto until = std::chrono::steady_clock::now() + max_wait;
  // The count and the deadline are tested only between sleeps, so the wait can overrun max_wait by
  // about one poll.
  while (impl_->active.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(poll);
  Close();
}

void DrainingServer::Close() { impl_->Close(); }

}  // namespace korvel::net
