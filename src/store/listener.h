// Listener: one database connection of its own, outside every pool, that
// listens on one notification channel and hands over the notifications one
// by one. Waiting holds no pool connection and no thread other than the
// caller's, and ends as soon as the caller's context does. A Listener is
// used by one thread at a time; after its connection breaks every call
// fails and the owner opens a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/conn.h"

namespace korvel::store {

// One notification as the server sent it.
struct Notification {
  std::string channel;
  std::string payload;
  int32_t sender_pid = 0;  // the backend that sent it
};

class Listener {
 public:
  // Connects with the connection string and runs LISTEN on the channel.
  // A failing LISTEN closes the connection; either failure is returned
  // (connect errors carry DriverError::kConnect).
  static Result<std::unique_ptr<Listener>> Open(const Context& ctx, std::string_view conn_string,
                                                std::string_view channel);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next notification, waiting for it until the context is done (its
  // error then) or the connection breaks (a DriverError::kNetwork error).
  // Notifications that arrived while nobody waited are kept in order.
  Result<Notification> Wait(const Context& ctx);

  // The server process serving this connection; 0 once closed.
  int32_t BackendPID() const;
  bool Broken() const;
  void Close();

 private:
  explicit Listener(std::unique_ptr<Conn> conn);
  struct Wake;
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<Wake> wake_;
};

}  // namespace korvel::store
