/*
 * Builds the public template of the storage root key, compares a key's public area with it, and
 * asks the TPM for the key it describes. Both other functions take their values from SRKTemplate,
 * so the check and the creation cannot drift apart.
 */
#include "tpm/srk.h"

#include "tpm/esys.h"

namespace korvel::tpm {

TPM2B_PUBLIC SRKTemplate() {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  // Restricted together with decrypt makes this a storage key, one that can be the parent of other
  // keys.
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                       TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  p.authPolicy.size = 0;
  TPMS_ECC_PARMS& e = p.parameters.eccDetail;
  e.symmetric.algorithm = TPM2_ALG_AES;
  e.symmetric.keyBits.aes = 128;
  e.symmetric.mode.aes = TPM2_ALG_CFB;
  e.scheme.scheme = TPM2_ALG_NULL;
  e.curveID = TPM2_ECC_NIST_P256;
  e.kdf.scheme = TPM2_ALG_NULL;
  // The unique field is input to the key's derivation, sizes included: another value here gives
  // another key, under which blobs wrapped by this one would not load.
  p.unique.ecc.x.size = 32;  // the point zero, 32 bytes each
  p.unique.ecc.y.size = 32;
  return t;
}

// Of the policy only the size is compared, because an empty digest has no bytes to compare.
bool MatchesSRKTemplate(const TPMT_PUBLIC& got) {
  const TPMT_PUBLIC want = SRKTemplate().publicArea;
  const TPMS_ECC_PARMS& g = got.parameters.eccDetail;
  const TPMS_ECC_PARMS& w = want.parameters.eccDetail;
  return got.type == want.type && got.nameAlg == want.nameAlg &&
         got.objectAttributes == want.objectAttributes && got.authPolicy.size == 0 &&
         g.symmetric.algorithm == w.symmetric.algorithm &&
         g.symmetric.keyBits.aes == w.symmetric.keyBits.aes &&
         g.symmetric.mode.aes == w.symmetric.mode.aes && g.scheme.scheme == w.scheme.scheme &&
         g.curveID == w.curveID && g.kdf.scheme == w.kdf.scheme;
}

Result<ESYS_TR> CreateSRK(ESYS_CONTEXT* esys) {
  TPM2B_SENSITIVE_CREATE sens{};
  TPM2B_PUBLIC tmpl = SRKTemplate();
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION none{};
  ESYS_TR primary = ESYS_TR_NONE;
  TSS2_RC rc = Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                  ESYS_TR_NONE, &sens, &tmpl, &outside, &none, &primary, nullptr,
                                  nullptr, nullptr, nullptr);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("CreatePrimary", rc));
  return primary;
}

}  // namespace korvel::tpm
