// The fixed keys and first message that the engine harness and its seeds
// share, so that seeded handshakes complete inside the harness.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/encoding.h"
#include "crypto/aead.h"
#include "crypto/key.h"
#include "dadaze/engine/wire.h"

namespace korvel::fuzz::engine_keys {

inline const crypto::PrivateKey& Key(uint8_t fill) {
  // One key per fill byte, made once (the harness runs them per input).
  static crypto::PrivateKey keys[4] = {
      *crypto::PrivateKey::X25519(Bytes(32, 0x11)), *crypto::PrivateKey::X25519(Bytes(32, 0x22)),
      *crypto::PrivateKey::X25519(Bytes(32, 0x33)), *crypto::PrivateKey::X25519(Bytes(32, 0x44))};
  return keys[fill & 3];
}
inline const crypto::PrivateKey& InitiatorEphemeral() { return Key(0); }
inline const crypto::PrivateKey& InitiatorStatic() { return Key(1); }
inline const crypto::PrivateKey& ResponderEphemeral() { return Key(2); }
inline const crypto::PrivateKey& ResponderStatic() { return Key(3); }

// The certificate bytes each side sends (opaque to the wire).
inline Bytes InitiatorCert() { return Bytes(40, 0xC1); }
inline Bytes ResponderCert() { return Bytes(48, 0xC2); }
inline constexpr uint32_t kInitiatorIndex = 0x01020304;
inline constexpr uint32_t kResponderIndex = 0x0A0B0C0D;

// The key of the harness's one tunnel direction: it seals and opens the
// harness's data datagrams and the seeds' (one thread at a time).
inline crypto::AesGcm& DataKey() {
  static crypto::AesGcm k =
      std::move(*crypto::AesGcm::New(Bytes(dadaze::engine::wire::kKeySize, 0x5A)));
  return k;
}

// One data frame as the harness's data mode reads it: the counter (8 bytes,
// big-endian), the subtype, the payload's length (2 bytes, big-endian) and
// the payload.
inline Bytes DataFrame(uint64_t counter, uint8_t sub, std::span<const uint8_t> payload) {
  Bytes f;
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(counter >> (8 * i)));
  f.push_back(sub);
  f.push_back(static_cast<uint8_t>(payload.size() >> 8));
  f.push_back(static_cast<uint8_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The first message the harness answers seeded second messages against.
inline const Bytes& FixedMsg1() {
  static const Bytes m = dadaze::engine::wire::BuildMsg1(
      kInitiatorIndex, InitiatorEphemeral().Public().Raw(), InitiatorCert());
  return m;
}

}  // namespace korvel::fuzz::engine_keys
