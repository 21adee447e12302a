// DrainingServer: an HttpServer whose end lets answers that are being
// written reach their clients. Drain waits, polling, while any request is
// being served (read and not yet answered in full), for at most a bound,
// then closes as HttpServer::Close does. For short-lived servers such as a
// loopback callback. Thread-safety as HttpServer's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "net/server.h"

namespace korvel::net {

class DrainingServer {
 public:
  DrainingServer(ServerOptions opts, Handler handler);
  ~DrainingServer();  // Close()
  DrainingServer(const DrainingServer&) = delete;
  DrainingServer& operator=(const DrainingServer&) = delete;

  Result<uint16_t> ListenTcp(std::string_view addr);
  // Requests being served now.
  int Active() const;
  // Waits while Active() > 0, checking every `poll`, at most `max_wait`;
  // then Close().
  void Drain(std::chrono::milliseconds max_wait, std::chrono::milliseconds poll);
  void Close();

 private:
  std::unique_ptr<HttpServer::Impl> impl_;
};

}  // namespace korvel::net
