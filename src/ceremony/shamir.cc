/*
 * Splits each secret byte with its own random polynomial over GF(2^8) and rebuilds it by
 * interpolation at 0. Split evaluates the polynomials at X = 1 to n, Combine weights the share
 * bytes with gfMul and gfInv, and Zero clears the coefficients and the drawn random bytes.
 */
#include "ceremony/shamir.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/random.h"
#include "crypto/secret.h"

namespace korvel::ceremony {

void Zero(std::span<uint8_t> b) { crypto::Cleanse(b); }

void Share::Wipe() { Zero(Y); }

Status SystemRandom(std::span<uint8_t> out) {
  Bytes r = RandomBytes(out.size());
  std::copy(r.begin(), r.end(), out.begin());
  Zero(r);
  return Ok();
}

uint8_t gfMul(uint8_t a, uint8_t b) {
  uint8_t acc = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) acc ^= a;
    bool top = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    // The shift drops x^8, which equals 0x1B modulo 0x11B: 0xCA doubled is 0x94 ^ 0x1B = 0x8F.
    if (top) a ^= 0x1B;
    b >>= 1;
  }
  return acc;
}

uint8_t gfInv(uint8_t a) {
  uint8_t result = 1, base = a;
  for (int i = 0; i < 7; ++i) {
    // The squares a^2, a^4 up to a^128 multiply to a^254, the inverse since a^255 = 1.
    base = gfMul(base, base);
    result = gfMul(result, base);
  }
  return result;
}

Result<std::vector<Share>> Split(std::span<const uint8_t> secret, int n, int k,
                                 const RandomSource& random) {
  if (!(2 <= k && k <= n && n <= 255))
    return Fail(fmt::format("shamir: need 2 <= k <= n <= 255 (got k={} n={})", k, n));
  if (secret.empty()) return Fail("shamir: empty secret");
  const RandomSource& src = random ? random : RandomSource(SystemRandom);
  std::vector<Share> shares(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    shares[i].X = static_cast<uint8_t>(i + 1);
    shares[i].Y.assign(secret.size(), 0);
  }
  // At most 255 coefficients: a fixed buffer, zeroed on every way out.
  std::array<uint8_t, 255> c{};
  auto wipe_all = [&] {
    Zero(c);
    for (Share& s : shares) s.Wipe();
  };
  for (size_t i = 0; i < secret.size(); ++i) {
    c[0] = secret[i];
    std::span<uint8_t> upper(c.data() + 1, static_cast<size_t>(k - 1));
    // A zero top coefficient would lower the degree, so fewer than k shares would do; with k = 2
    // each share byte would equal the secret's. Only that coefficient is drawn again.
    Status st = src(upper);
    while (st && c[k - 1] == 0) st = src(std::span<uint8_t>(c.data() + k - 1, 1));
    if (!st) {
      wipe_all();
      return Fail(Error::Wrapped("shamir: random: " + st.error().text(), st.error()));
    }
    for (Share& s : shares) {
      uint8_t acc = 0;
      // Horner's rule from the top coefficient down, ending with c[0], the secret byte.
      for (int m = k - 1; m >= 0; --m) acc = gfMul(acc, s.X) ^ c[m];
      s.Y[i] = acc;
    }
  }
  Zero(c);
  return shares;
}

Result<Bytes> Combine(std::span<const Share> shares) {
  if (shares.size() < 2) return Fail("shamir: at least two shares are needed");
  size_t len = shares[0].Y.size();
  std::array<bool, 256> seen{};
  for (const Share& s : shares) {
    if (s.X == 0) return Fail("shamir: share x must be non-zero");
    if (seen[s.X]) return Fail(fmt::format("shamir: share {} given twice", s.X));
    seen[s.X] = true;
    if (s.Y.size() != len || len == 0) return Fail("shamir: shares differ in length");
  }
  Bytes r(len, 0);
  for (size_t i = 0; i < shares.size(); ++i) {
    uint8_t num = 1, den = 1;
    for (size_t j = 0; j < shares.size(); ++j) {
      if (j == i) continue;
      num = gfMul(num, shares[j].X);
      den = gfMul(den, shares[i].X ^ shares[j].X);
    }
    // This share's Lagrange weight at 0, where subtraction is XOR. For X = 1, 2, 3 each weight is
    // 1, so 0x99 ^ 0xDC ^ 0x16 gives back 0x53.
    uint8_t w = gfMul(num, gfInv(den));
    for (size_t p = 0; p < len; ++p) r[p] ^= gfMul(w, shares[i].Y[p]);
  }
  return r;
}

}  // namespace korvel::ceremony
