// backendSigner: a key that only the key backend holds, in the protocol's
// Signer form, so that envelope sealing and registry statement signing use
// it like any other key. An org key passes the org deletion freeze at the
// moment of every signature. Holds references only; use it within the
// operation that made it, from one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "protocol/keys.h"
#include "signer/custody/key.h"
#include "signer/service.h"

namespace korvel::signer {

class backendSigner final : public protocol::Signer {
 public:
  backendSigner(const Service& s, const Context& ctx, std::optional<OrgID> org, KeyRef ref,
                Bytes pub)
      : s_(s), ctx_(ctx), org_(std::move(org)), ref_(std::move(ref)), pub_(std::move(pub)) {}

  // ("ed25519", the key's raw 32 bytes).
  protocol::PublicKey Public() const override;
  // refuseRetired for the org (an instance key passes), then the backend's
  // signature over msg with the org as the acting org; errors unchanged.
  Result<Bytes> Sign(std::span<const uint8_t> msg) const override;

 private:
  const Service& s_;
  Context ctx_;
  std::optional<OrgID> org_;  // none for an instance key
  KeyRef ref_;
  Bytes pub_;
};

}  // namespace korvel::signer
