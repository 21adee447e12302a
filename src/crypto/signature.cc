#include "crypto/signature.h"

#include "crypto/evp.h"

namespace korvel::crypto {

std::optional<Bytes> EcdsaRawToDer(std::span<const uint8_t> raw) {
  if (raw.size() < 2 || raw.size() % 2 != 0) return std::nullopt;
  const int half = static_cast<int>(raw.size() / 2);
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BignumPtr r(BN_bin2bn(raw.data(), half, nullptr));
  BignumPtr s(BN_bin2bn(raw.data() + half, half, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  (void)r.release();  // now owned by sig
  (void)s.release();
  const int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return std::nullopt;
  Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &p) != n) return std::nullopt;
  return der;
}

std::optional<Bytes> EcdsaDerToRaw(std::span<const uint8_t> der, size_t half) {
  const uint8_t* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != der.data() + der.size()) return std::nullopt;
  Bytes raw(2 * half);
  const int h = static_cast<int>(half);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), h) != h ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + half, h) != h)
    return std::nullopt;
  return raw;
}

}  // namespace korvel::crypto
