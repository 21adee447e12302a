/*
 * Hashes a request's items, turns them into JSON and cleans the text people type into a request.
 * Both item functions check that every argument parses as JSON before marshalling, so a bad one
 * gives the same refusal on either path. Text is decoded rune by rune, filtered, then trimmed.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "base/gotext.h"
#include "base/json.h"
#include "base/sha256.h"
#include "core/service/errors.h"
#include "core/stepup/requests.h"

namespace korvel::core {

namespace {

// Every argument value must be one JSON text; the writer then compacts it.
Status checkArgs(const RequestItem& item) {
  for (const auto& [name, value] : item.args)
    if (!json::Parse(value.text))
      return Fail(Refusef("item {}: argument {} isn't JSON", Name(item), name));
  return Ok();
}

void appendRune(std::string& out, char32_t r) {
  char buf[4];
  int32_t n = 0;
  // The macro does no checks and writes one to four bytes, which is why buf holds four.
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(r));
  out.append(buf, static_cast<size_t>(n));
}

bool droppedRune(char32_t r, bool multi_line) {
  if (multi_line && (r == U'\n' || r == U'\t')) return false;
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  return u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR;
}

}  // namespace

std::string Name(const RequestItem& item) { return item.noun + " " + item.verb; }

Result<Digest> RequestItemsHash(const std::vector<RequestItem>& items) {
  LengthPrefixed h("korvel/1/request-items");
  for (const RequestItem& item : items) {
    KORVEL_TRY(checkArgs(item));
    h.Add(item.noun).Add(item.verb).Add(json::Marshal(item.args));
  }
  return h.Sum();
}

Result<std::string> requestItemsJSON(const std::vector<RequestItem>& items) {
  for (const RequestItem& item : items) KORVEL_TRY(checkArgs(item));
  return json::Marshal(items);
}

// Dropping runes comes before trimming, so white space behind a dropped character goes too: "\x01
// a" ends as "a".
std::string requestText(std::string_view text, bool multi_line) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = detail::DecodeRune(text, i);
    i += n;
    if (!droppedRune(r, multi_line)) appendRune(out, r);
  }
  // Trim white space at both ends, rune by rune.
  size_t begin = 0;
  while (begin < out.size()) {
    auto [r, n] = detail::DecodeRune(out, begin);
    if (!u_isUWhiteSpace(static_cast<UChar32>(r))) break;
    begin += n;
  }
  size_t end = out.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = detail::DecodeRune(out, start);
    if (!u_isUWhiteSpace(static_cast<UChar32>(r))) break;
    end = start;
  }
  return out.substr(begin, end - begin);
}

size_t codePoints(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that start a rune, so the two bytes of "é" count once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace korvel::core
