/*
 * Copies text rune by rune, so the byte cap never splits a character; a replaced NUL or invalid
 * byte counts as three bytes.
 */
#include "core/device/events.h"

#include "base/gotext.h"

namespace korvel::core {

std::string tlsEventDetail(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = detail::DecodeRune(text, i);
    std::string_view piece = text.substr(i, n);
    if ((r == 0xFFFD && n == 1) || r == 0) piece = "\xEF\xBF\xBD";  // U+FFFD
    if (out.size() + piece.size() > kTLSEventDetailMax) break;
    out += piece;
    i += n;
  }
  return out;
}

}  // namespace korvel::core
