/*
 * Turns the optional vault_copy section into two escrow stores, one for the audit chain and one
 * for the registry, kept either in local directories or in blob containers.
 */
#include "control/vaultcopy.h"

#include "control/dirorcloud.h"
#include "signer/escrow/blob_escrow.h"
#include "signer/escrow/file_escrow.h"

namespace korvel::control {

Result<std::optional<VaultCopy>> vaultCopy(const Config& cfg) {
  if (!cfg.vault_copy) return std::nullopt;
  const VaultCopySection& s = *cfg.vault_copy;
  KORVEL_TRY(dirOrCloud("vault_copy", "dir", "blob_endpoint", s.dir, s.blob_endpoint, s.client_id));
  // dirOrCloud has already refused a section that names neither place, so an empty dir means
  // blob_endpoint is set.
  if (!s.dir.empty())
    return VaultCopy{.Audit = std::make_shared<signer::FileEscrow>(s.dir + "/audit"),
                     .Registry = std::make_shared<signer::FileEscrow>(s.dir + "/registry")};
  // The indexes below rely on the order of these names: audit is [0] and registry is [1].
  Result<std::vector<signer::AzureBlobEscrow>> stores =
      signer::NewAzureVaultContainers(s.blob_endpoint, s.client_id, {"audit", "registry"});
  if (!stores) return Fail(Error::Prefix("vault_copy", stores.error()));
  return VaultCopy{.Audit = std::make_shared<signer::AzureBlobEscrow>(std::move((*stores)[0])),
                   .Registry = std::make_shared<signer::AzureBlobEscrow>(std::move((*stores)[1]))};
}

}  // namespace korvel::control
