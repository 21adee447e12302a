// The org-registry client settings of Core and the cache of the registry's
// folded state (core/registry/registry.h). The settings are written before
// start-up; mu guards the cache. Core's default, NoRegistry, is an instance
// in no registry: it answers Configured with kErrNoRegistry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "protocol/keys.h"

namespace korvel::net {
class HttpClient;
}
namespace korvel::registry {
struct State;
}

namespace korvel::core {

// What the registry operations answer on an instance in no registry: the
// answer of NoRegistryConfig, matched by identity as the errors of
// core/service/errors.h are.
inline const Error kErrNoRegistry = NewError("core: no registry configured");

// The org-registry client settings and the cache of its folded state.
struct RegistryConfig {
  virtual ~RegistryConfig() = default;
  // Ok: this instance has a registry. The default's answer is
  // kErrNoRegistry, which the registry operations answer in its place.
  virtual Status Configured() const { return Ok(); }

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

// The default of Core::Registry: no registry (a fresh record each time, as
// a test may change its Core's).
class NoRegistryConfig final : public RegistryConfig {
 public:
  Status Configured() const override { return Fail(kErrNoRegistry); }
};

}  // namespace korvel::core
