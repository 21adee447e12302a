/*
 * Passes the configuration's TPM root settings to the core loader and returns its result
 * unchanged.
 */
#include "control/tpmroots.h"

namespace korvel::control {

Result<std::vector<Bytes>> loadTPMRoots(const Config& cfg, core::PinnedRoots pinned) {
  return core::LoadTPMRoots(cfg.tpm_roots, cfg.same_tpm_chain, pinned);
}

}  // namespace korvel::control
