// The TPM roots of the access settings, from the configuration's tpm_roots.
#pragma once

#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "control/config.h"
#include "core/access/same_tpm.h"

namespace korvel::control {

// Every certificate of the listed PEM files, in file and block order, as
// DER, each one of the pinned roots; the loader's refusals unchanged
// ("tpm_roots: ..."), and "same_tpm_chain needs tpm_roots" when
// same_tpm_chain is on and no root was loaded.
Result<std::vector<Bytes>> loadTPMRoots(const Config& cfg,
                                        core::PinnedRoots pinned = core::kPinnedTPMRoots);

}  // namespace korvel::control
