/*
 * Escapes text for URLs and takes URLs apart. Both escapers share one set of unreserved bytes and
 * one %XX writer and differ in what they do with blanks and a few signs. EncodeQuery joins pairs
 * through QueryEscape, while ParseURL leaves the grammar to Boost.URL and copies the parts out.
 */
#include "signer/escrow/url_text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace korvel::signer {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Takes an unsigned char so that c >> 4 stays in 0 to 15 for bytes above 0x7F. Byte 0xE9 gives
// indexes 14 and 9, so "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      AppendEscaped(out, c);
  }
  return out;
}

// A "/" is escaped too, so one name can't turn into two segments: "a/b c" becomes "a%2Fb%20c".
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep =
        Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep)
      out += static_cast<char>(c);
    else
      AppendEscaped(out, c);
  }
  return out;
}

// The map orders the raw keys, before escaping. An empty key with an empty value still writes "=",
// so the next pair gets its "&".
std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

Result<URLParts> ParseURL(std::string_view s) {
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(s.data(), s.size()));
  if (!parsed) return Fail(parsed.error().message());
  // u only points into s; each part is copied into a string, so the result may outlive s.
  const boost::urls::url_view& u = *parsed;
  URLParts p{.scheme = std::string(u.scheme()),
             .host = u.host_address(),
             .port = std::string(u.port()),
             .escaped_path = std::string(u.encoded_path()),
             .path = u.path(),
             .query = std::string(u.encoded_query()),
             .fragment = std::string(u.encoded_fragment()),
             .has_user = u.has_userinfo()};
  for (char& c : p.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return p;
}

std::string_view TrimRightChar(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace korvel::signer
