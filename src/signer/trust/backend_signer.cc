/*
 * Hands out the stored public key and signs through the key backend, asking refuseRetired before
 * every signature, so a retired org's signature fails.
 */
#include "signer/trust/backend_signer.h"

#include "signer/custody/acting_org.h"
#include "signer/retire_freeze.h"

namespace korvel::signer {

protocol::PublicKey backendSigner::Public() const {
  return {.Alg = std::string(protocol::kAlgEd25519), .Raw = pub_};
}

Result<Bytes> backendSigner::Sign(std::span<const uint8_t> msg) const {
  KORVEL_TRY(refuseRetired(s_, ctx_, org_));
  return s_.Backend->Sign(WithOrg(ctx_, org_), ref_, msg);
}

}  // namespace korvel::signer
