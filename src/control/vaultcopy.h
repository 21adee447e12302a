// The vault copy's two writers, from the configuration's vault_copy
// section: where the job runner copies the audit chain and the registry.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "control/config.h"
#include "signer/custody/contracts.h"

namespace korvel::control {

struct VaultCopy {
  std::shared_ptr<signer::EscrowStore> Audit;
  std::shared_ptr<signer::EscrowStore> Registry;
};

// None without the section. dir: file escrow stores on dir/audit and
// dir/registry; blob_endpoint: the blob stores of the containers "audit"
// and "registry" under it. Refusals in order: "vault_copy: name one of dir
// or blob_endpoint", "vault_copy: client_id is for blob_endpoint",
// "vault_copy: %w" for bad containers.
Result<std::optional<VaultCopy>> vaultCopy(const Config& cfg);

}  // namespace korvel::control
