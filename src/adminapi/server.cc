/*
 * Moves the dependencies into the server's members, and leaves the claim pool to be made by the
 * first call that needs it.
 */
#include "adminapi/server.h"

#include <chrono>
#include <utility>

#include "base/gotext.h"
#include "core/core.h"
#include "store/pool.h"
#include "store/store.h"

namespace korvel::adminapi {

namespace server_cc {
constexpr Duration kNonceTTL = std::chrono::seconds(240);
}  // namespace server_cc

Server::Server(ServerDeps deps)
    : core_(deps.Core),
      build_(std::move(deps.Build)),
      verbs_(std::move(deps.Extra)),
      tls_(std::move(deps.TLS)),
      bugs_(std::move(deps.Bugs)),
      import_(std::move(deps.Import)),
      grants_(std::move(deps.Grants)),
      registry_(std::move(deps.Registry)),
      request_run_(std::move(deps.RequestRun)),
      nonces_(protocol::NewNonceCache(server_cc::kNonceTTL)) {}

const std::shared_ptr<store::Pool>& Server::claimPool() {
  // Concurrent first callers wait here until one has made the pool. If making it throws, the flag
  // stays unset and the next call tries again.
  std::call_once(claim_pool_once_,
                 [this] { claim_pool_ = store::Pool::New(core_.DB->pool().Config()); });
  return claim_pool_;
}

}  // namespace korvel::adminapi
