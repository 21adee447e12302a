/*
 * Composes text by way of ICU's UTF-16 string and back to UTF-8, returning a copy of the input
 * when ICU reports a failure getting the normaliser or running it.
 */
#include "base/nfc.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace korvel {

std::string NFC(std::string_view s) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
  if (U_FAILURE(ec)) return std::string(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  icu::UnicodeString out = n->normalize(u, ec);
  if (U_FAILURE(ec)) return std::string(s);
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace korvel
