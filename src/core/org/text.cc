/*
 * Composes names, so that an e followed by U+0301 becomes the single U+00E9; each failure on the
 * way returns the input bytes unchanged.
 */
#include "core/org/text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "protocol/display_name.h"

namespace korvel::core {

std::string NFC(std::string_view s) {
  std::u32string points;
  // Checked first because ICU's fromUTF8 would turn malformed bytes into U+FFFD instead of
  // failing.
  if (!protocol::DecodeUtf8(s, &points)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return std::string(s);
  icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (in.isBogus()) return std::string(s);
  icu::UnicodeString out = n->normalize(in, err);
  if (U_FAILURE(err)) return std::string(s);
  std::string res;
  out.toUTF8String(res);
  return res;
}

}  // namespace korvel::core
