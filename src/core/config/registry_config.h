// The org-registry client settings of Core and the cache of the registry's
// folded state (core/registry/registry.h). The settings are written before
// start-up; mu guards the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/mutex.h"
#include "protocol/keys.h"

namespace korvel::net {
class HttpClient;
}
namespace korvel::registry {
struct State;
}

namespace korvel::core {

// The org-registry client settings and the cache of its folded state.
struct RegistryConfig {
  std::string URL;
  protocol::PublicKey Root;
  std::vector<Bytes> Rollovers;
  std::vector<Bytes> Delegations;
  std::shared_ptr<const net::HttpClient> HTTP;
  bool NATAllocations = false;

  Mutex mu;
  std::shared_ptr<const registry::State> state GUARDED_BY(mu);  // absent until the first fold
  int64_t folded_at GUARDED_BY(mu) = 0;                         // entries the state was folded from
};

}  // namespace korvel::core
