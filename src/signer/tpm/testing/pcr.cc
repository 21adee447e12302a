/*
 * Reads PCR values from a test's software TPM through the signer's own ReadPCRValues and renders
 * them as a PCR map, with decimal indexes as keys and hex values.
 */
#include "signer/tpm/testing/pcr.h"

#include "base/file.h"
#include "base/json.h"
#include "signer/tpm/tpm_ops.h"

namespace korvel::signer::testing {

Result<PCRValues> ReadPCRs(const SwTPM& tpm, std::span<const uint32_t> pcrs) {
  tpm::TPMChannel ch = KORVEL_TRY(tpm::TPMChannel::Open(tpm.Tcti()));
  auto values = KORVEL_TRY(ReadPCRValues(ch, pcrs));
  PCRValues out;
  for (const auto& [index, value] : values) out[std::to_string(index)] = HexEncode(value);
  return out;
}

Status WritePCRMap(const SwTPM& tpm, const std::string& path, std::string_view image,
                   std::span<const uint32_t> pcrs) {
  PCRMap m;
  m.image = std::string(image);
  m.bank = "sha256";
  m.pcrs.assign(pcrs.begin(), pcrs.end());
  // Read before anything is written, so a failed read leaves the path untouched. The file
  // describes the PCRs at this moment; a later extend makes it out of date.
  m.values = KORVEL_TRY(ReadPCRs(tpm, pcrs));
  return WriteFileDurable(path, json::Marshal(m), 0600);
}

}  // namespace korvel::signer::testing
