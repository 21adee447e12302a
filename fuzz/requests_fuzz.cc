// Feeds outside bytes to the change request readers: the free-text cleaning
// of titles and reasons, and the items hash of an item list sent as JSON.
// What is stored must read back to the same: a cleaned text cleans to
// itself, and the items as the requests table keeps them hash as filed.
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"  // the harness decodes a list of items, a codec nothing else compiles
#include "core/stepup/requests.h"
#include "harness.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::vector<korvel::core::RequestItem>);

namespace {

// Valid UTF-8 without control or format characters (but line feed and tab
// when multi-line), not starting or ending with white space.
bool Clean(std::string_view s, bool multi_line) {
  size_t first = 0;
  char32_t last = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = korvel::detail::DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) return false;
    const bool kept_control = multi_line && (r == U'\n' || r == U'\t');
    if (!kept_control && (r <= 0x1F || (r >= 0x7F && r <= 0x9F))) return false;
    if (u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR) return false;
    if (i == 0) first = r;
    last = r;
    i += n;
  }
  if (s.empty()) return true;
  return !u_isUWhiteSpace(static_cast<UChar32>(first)) &&
         !u_isUWhiteSpace(static_cast<UChar32>(last));
}

}  // namespace

KORVEL_FUZZ_TARGET(requests) {
  using namespace korvel;
  using namespace korvel::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool multi : {false, true}) {
    std::string out = requestText(in, multi);
    if (!Clean(out, multi) || requestText(out, multi) != out) __builtin_trap();
    if (codePoints(out) > out.size()) __builtin_trap();
  }

  std::vector<RequestItem> items;
  if (!json::Unmarshal(in, &items)) return 0;
  Result<Digest> hash = RequestItemsHash(items);
  Result<std::string> stored = requestItemsJSON(items);
  if (bool(hash) != bool(stored)) __builtin_trap();
  if (!hash) return 0;
  fuzz::Reached("requests items hashed");
  std::vector<RequestItem> back;
  if (!json::Unmarshal(*stored, &back)) __builtin_trap();
  Result<Digest> again = RequestItemsHash(back);
  if (!again || *again != *hash) __builtin_trap();
  return 0;
}
