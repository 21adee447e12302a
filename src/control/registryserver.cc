/*
 * Builds the registry server from its configuration section and the mirror publisher from its
 * settings, both on top of Core. The server shares Core's store and signer, while the publisher
 * reads the log through an adapter.
 */
#include "control/registryserver.h"

#include <optional>
#include <string>

#include "base/encoding.h"
#include "control/dropsink.h"
#include "core/registry/registry.h"
#include "protocol/zone_domain.h"

namespace korvel::control {

Result<std::unique_ptr<registry::server::Server>> registryServer(const Config& cfg,
                                                                 const core::Core& c) {
  const RegistrySection& r = *cfg.registry;
  std::optional<Bytes> root = B64UrlDecode(r.root_pub);
  // An Ed25519 public key is 32 bytes, so this catches text that doesn't decode as well as keys of
  // the wrong length.
  if (!root || root->size() != 32)
    return Fail("registry: root_pub must be a base64url Ed25519 public key");
  auto s = std::make_unique<registry::server::Server>();
  s->Store = c.DB;
  s->Signer = c.Signer;
  s->Root = {.Alg = "ed25519", .Raw = std::move(*root)};
  s->Rollovers = r.rollovers;
  s->Delegations = r.delegations;
  s->ZoneDomain = r.zone_domain.empty() ? std::string(protocol::kOrgZoneDomain) : r.zone_domain;
  s->ZoneHistory = r.zone_history;
  s->OwnHandles = r.own_handles;
  s->NATAllocations = r.nat_allocations;
  return s;
}

namespace {

// The registry log as Core holds it.
class HeldLog final : public registry::mirror::LogSource {
 public:
  explicit HeldLog(core::Core& c) : c_(c) {}
  // Asks Core at every call, so each read gets the input as it then stands. The reference is not
  // owned.
  Result<registry::Input> Read(const Context& ctx) const override {
    return core::RegistryInput(c_, ctx);
  }

 private:
  core::Core& c_;
};

}  // namespace

Result<std::shared_ptr<registry::mirror::Publisher>> mirrorPublisher(const MirrorSettings& m,
                                                                     core::Core& c) {
  // The sink comes first: if it can't be built, no publisher is created.
  std::shared_ptr<const registry::mirror::Sink> sink = KORVEL_TRY(objectSink(m.sink));
  return std::make_shared<registry::mirror::Publisher>(std::move(sink),
                                                       std::make_shared<HeldLog>(c));
}

}  // namespace korvel::control
