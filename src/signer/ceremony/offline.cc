/*
 * Moves secrets from the recovery key to a signer host's transport key. Each operation opens a
 * wrap, checks the plaintext and wraps it again under a label naming its new context. The two
 * check functions hold no state and report the first rule broken, so their order decides which
 * error the caller sees.
 */
#include "signer/ceremony/offline.h"

#include <fmt/format.h>

#include <optional>

#include "base/gotext.h"
#include "crypto/key.h"
#include "crypto/secret.h"
#include "protocol/keys.h"
#include "signer/custody/key.h"
#include "signer/tpm/kek.h"

namespace korvel::signer {

Result<ResealBundle> ResealKEK(const RecoveryKey& key, const ResealRequest& request) {
  Bytes pub = KORVEL_TRY(key.Public());
  // Compared before unwrapping, so using the wrong recovery key yields both key ids rather than a
  // bare unwrap failure.
  if (request.recovery_pub != pub)
    return Fail(fmt::format("the KEK is wrapped to recovery key {}, not this one ({})",
                            protocol::Kid("x25519", request.recovery_pub),
                            protocol::Kid("x25519", pub)));
  Result<Bytes> opened = Unwrap(key.Priv, kLabelKEKRecovery, request.recovery_wrap);
  if (!opened) return Fail(Error::Prefix("open the KEK recovery wrap", opened.error()));
  Bytes kek = std::move(*opened);
  // Set up before the size check, so a KEK of the wrong length is wiped too.
  ZeroOnExit wipe(kek);
  if (kek.size() != 32) return Fail(fmt::format("the KEK is {} bytes", kek.size()));
  Bytes sealed = KORVEL_TRY(
      WrapTo(request.transport_pub, ResealLabel(TransportCode(request.transport_pub)), kek));
  return ResealBundle{.v = 1,
                      .type = std::string(kResealBundleType),
                      .transport_pub = request.transport_pub,
                      .sealed = std::move(sealed)};
}

Result<struct ImportBundle> UnescrowTo(const RecoveryKey& key,
                                       std::span<const uint8_t> escrow_object,
                                       const struct ImportRequest& request) {
  RestoredEscrow r = KORVEL_TRY(RestoreEscrow(key, escrow_object));
  ZeroOnExit wipe(r.seed);
  const EscrowObject& obj = r.object;
  KORVEL_TRY(checkEscrowedRef(obj.ref, obj.class_));
  // Checked before sealing, so a seed that doesn't belong to the public key never reaches a
  // bundle.
  KORVEL_TRY(checkSeed(r.seed, obj.public_));
  // The label ties the seed to its ref, class and org; unwrapping takes the same three values.
  Bytes sealed =
      KORVEL_TRY(WrapTo(request.transport_pub, ImportLabel(obj.ref, obj.class_, obj.org), r.seed));
  struct ImportBundle bundle {
    .v = 1, .type = std::string(kImportBundleType), .ref = obj.ref, .class_ = obj.class_,
    .org = obj.org, .public_ = obj.public_, .transport_pub = request.transport_pub,
    .sealed = std::move(sealed)
  };
  return bundle;
}

Status checkEscrowedRef(std::string_view ref, std::string_view key_class) {
  std::string ref_class = RefClass(ref);
  if (ref_class.empty())
    return Fail(
        fmt::format("escrow ref {} isn't a signer key ref (sk_<class>_<24 hex>)", Quote(ref)));
  if (ref_class != key_class)
    return Fail(fmt::format("escrow ref {} is a {} key, but the object says class {}", ref,
                            ref_class, Quote(key_class)));
  if (key_class != kClassCA && key_class != kClassAnchor && key_class != kClassController &&
      key_class != kClassAllocator)
    return Fail(fmt::format("class {} is never escrowed", Quote(key_class)));
  return Ok();
}

Status checkSeed(std::span<const uint8_t> seed, std::span<const uint8_t> public_key) {
  if (seed.size() != 32) return Fail("escrowed seed has the wrong length");
  Bytes derived;
  // If no key can be built, derived stays empty and the length test below refuses the seed.
  if (std::optional<crypto::PrivateKey> k = crypto::PrivateKey::Ed25519(seed))
    derived = k->Public().Raw();
  if (derived.size() != 32 || !crypto::ConstantTimeEqual(derived, public_key))
    return Fail("the escrowed seed doesn't match its public key");
  return Ok();
}

}  // namespace korvel::signer
