// The signer's PCR map over a test's software TPM: the PCRs' current values
// in the form TPMKEK::ReadPCRs gives them, and a PCR map file that names
// them. Call from the test's thread; each call opens a channel of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "signer/tpm/kek.h"
#include "tpm/testing/swtpm.h"

namespace korvel::signer::testing {

using tpm::testing::MakeTempDir;
using tpm::testing::SwTPM;
using tpm::testing::SwTPMTest;

// The current SHA-256 values of the PCRs, as TPMKEK::ReadPCRs gives them.
Result<PCRValues> ReadPCRs(const SwTPM& tpm, std::span<const uint32_t> pcrs);
// Writes a PCR map file naming `image` and the PCRs' current values.
Status WritePCRMap(const SwTPM& tpm, const std::string& path, std::string_view image,
                   std::span<const uint32_t> pcrs);

}  // namespace korvel::signer::testing
