/*
 * Seals secrets to an X25519 key and opens them again, binding each blob to a label that says what
 * it is for. WrapTo and Unwrap share one layout and pass the label as HPKE info; the label
 * functions build the strings both sides must agree on. RestoreEscrow puts these together: it
 * decodes an escrow object, rebuilds its label from the object's own ref and unwraps the seed.
 */
#include "signer/wrap/wrap.h"

#include <fmt/format.h>

#include <initializer_list>

#include "crypto/hpke.h"
#include "protocol/keys.h"
#include "protocol/strict_json.h"

namespace korvel::signer {

namespace {

// The largest escrow object RestoreEscrow reads.
constexpr size_t kEscrowLimit = 1 << 20;
// The algorithm name under which the recovery key's kid is made.
constexpr std::string_view kAlgX25519 = "x25519";

// An empty part after the first still gets its newline, so ImportLabel without a named org ends in
// "controller\n" and the number of fields stays the same.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

}  // namespace

Result<Bytes> WrapTo(std::span<const uint8_t> recipient_pub, std::string_view label,
                     std::span<const uint8_t> plaintext) {
  auto sealed = crypto::HpkeSeal(recipient_pub, AsBytes(label), {}, plaintext);
  if (!sealed) {
    // Only a bad recipient key gets the prefix; other errors pass unchanged. Both keep their kind
    // for Is.
    if (Is(sealed.error(), crypto::kErrHpkeKey))
      return Fail(Error::Prefix("wrap: recipient key", sealed.error()));
    return Fail(sealed.error());
  }
  Bytes blob = std::move(sealed->enc);
  // A 32-byte seed gives 32 + 32 + 16 = 80 bytes.
  blob.insert(blob.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return blob;
}

Result<Bytes> Unwrap(std::span<const uint8_t> x25519_private, std::string_view label,
                     std::span<const uint8_t> blob) {
  // Must come before first and subspan, which are undefined past the end of the span. A blob of
  // exactly 32 bytes passes and is left to HpkeOpen with an empty ciphertext.
  if (blob.size() < crypto::kHpkeEncSize)
    return Fail(Error::Wrap(
        crypto::kErrHpkeOpen,
        fmt::format("the blob is {} bytes, shorter than the encapsulated key", blob.size())));
  return crypto::HpkeOpen(x25519_private, blob.first(crypto::kHpkeEncSize), AsBytes(label), {},
                          blob.subspan(crypto::kHpkeEncSize));
}

std::string EscrowLabel(std::string_view ref) { return Join({"korvel/1/escrow", ref}); }

std::string ResealLabel(std::string_view transport_code) {
  return Join({"korvel/1/reseal", transport_code});
}

std::string ImportLabel(std::string_view ref, std::string_view key_class, const NamedOrg& org) {
  return Join({"korvel/1/import", ref, key_class, org.Text()});
}

std::string ImportCALabel(std::string_view import_ref, std::string_view ca_sha) {
  return Join({"korvel/1/import-ca", import_ref, ca_sha});
}

Result<Bytes> RecoveryKey::Public() const { return crypto::X25519Public(Priv); }

Result<RestoredEscrow> RestoreEscrow(const RecoveryKey& key, std::span<const uint8_t> object) {
  RestoredEscrow out;
  if (Status st = protocol::DecodeStrict(object, kEscrowLimit, &out.object); !st)
    return Fail(Error::Prefix("escrow", st.error()));
  if (out.object.v != 1) return Fail("escrow: unknown version");
  // An object without a kid goes straight to the unwrap, which fails under the wrong key anyway.
  // Comparing the kid first gives an error that names both keys.
  if (!out.object.recovery_kid.empty()) {
    auto pub = key.Public();
    if (!pub) return Fail(Error::Prefix("escrow: recovery key", pub.error()));
    const std::string kid = protocol::Kid(kAlgX25519, *pub);
    if (out.object.recovery_kid != kid)
      return Fail(fmt::format("escrow: the object is to recovery key {}, not this one ({})",
                              out.object.recovery_kid, kid));
  }
  // The ref read from the object is part of the label, so an object whose ref was changed after
  // wrapping doesn't open.
  auto seed = Unwrap(key.Priv, EscrowLabel(out.object.ref), out.object.wrapped);
  if (!seed) return Fail(Error::Prefix("escrow: unwrap", seed.error()));
  out.seed = std::move(*seed);
  return out;
}

}  // namespace korvel::signer
