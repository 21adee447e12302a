/*
 * Turns 60 random bits into a shown code, and folds typed text to the canonical 12 characters that
 * HashCode hashes, so equivalent typings share one digest.
 */
#include "protocol/codes.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "base/random.h"

namespace korvel::protocol {

std::string GenerateCode() {
  Bytes r = RandomBytes(8);
  uint64_t v = 0;
  for (uint8_t b : r) v = v << 8 | b;
  std::string out;
  out.reserve(14);
  // Takes five bits per character from the top, i = 11 reading bits 55 to 59; the highest four of
  // the 64 go unused.
  for (int i = 11; i >= 0; --i) {
    out.push_back(kCodeAlphabet[(v >> (5 * i)) & 31]);
    if (i == 8 || i == 4) out.push_back('-');
  }
  return out;
}

Result<std::string> NormalizeCode(std::string_view text) {
  std::string out;
  int32_t i = 0;
  const int32_t n = int32_t(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
    if (c < 0) return Fail(kErrMalformedCode);
    // Folding comes first, so 'l' becomes 'L' and then '1', and dotless i reaches 'I'.
    c = u_toupper(c);  // the simple upper-case mapping
    if (c == ' ' || c == '-') continue;
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (c >= 0x80 || kCodeAlphabet.find(char(c)) == std::string_view::npos)
      return Fail(kErrMalformedCode);
    out.push_back(char(c));
    if (out.size() > 12) return Fail(kErrMalformedCode);
  }
  if (out.size() != 12) return Fail(kErrMalformedCode);
  return out;
}

Result<Digest> HashCode(std::string_view text) {
  std::string canon = KORVEL_TRY(NormalizeCode(text));
  return Sha256(canon);
}

}  // namespace korvel::protocol
