/*
 * Writes a refusal's audit row first, then hands the same error back.
 */
#include "signer/mint/refused_row.h"

#include "signer/tech/tech_cert_common.h"

namespace korvel::signer {

Error MintRefusals::operator()(Error err) const {
  auditRefused(s_, ctx_, org_, "IssueTechCert", mint_, rid_, err);
  return err;
}

}  // namespace korvel::signer
