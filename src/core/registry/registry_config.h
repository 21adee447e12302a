// The org-registry client settings of Core and the cache of the registry's
// folded state (core/registry/registry.h). The settings are written before
// start-up; mu guards the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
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

  // Guards state and folded_at.
  std::mutex mu;
  std::shared_ptr<const registry::State> state;  // absent until the first fold
  int64_t folded_at = 0;                         // entries the state was folded from
};

}  // namespace korvel::core
