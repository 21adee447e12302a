// One HTTP exchange with a cloud service: through the caller's client when
// one is given, else through a client made for this call alone. Safe from
// any thread (the client is).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"

namespace korvel::signer {

struct SendOptions {
  std::chrono::milliseconds timeout;  // of a client made for the call
  std::size_t limit = 0;              // the body is cut at this many bytes; 0: kept whole
  bool no_proxy = false;              // a client made for the call never uses a proxy
};

// Sends req (its path is the whole URL). Transport failures are the
// client's errors, unchanged.
Result<net::Response> Send(const Context& ctx, const std::shared_ptr<const net::HttpClient>& client,
                           const SendOptions& opts, const net::ClientRequest& req);

}  // namespace korvel::signer
