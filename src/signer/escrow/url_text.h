// The URL texts the Azure requests are built from: query values and path
// segments escaped as the services expect, and queries with their keys in
// ascending order. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::signer {

// A query value: every byte but A-Z a-z 0-9 - _ . ~ as %XX, a blank as "+".
std::string QueryEscape(std::string_view s);
// One path segment: as QueryEscape, but a blank is %20 and $ & + : = @ stay.
std::string PathEscape(std::string_view s);
// "k1=v1&k2=v2" with both sides escaped, keys ascending.
std::string EncodeQuery(const std::map<std::string, std::string>& params);
// The parts of a URL (or of a reference without a scheme) that the Azure
// address checks look at.
struct URLParts {
  std::string scheme;        // in lower case
  std::string host;          // without port or IPv6 brackets, percent-decoded
  std::string port;          // empty when absent or empty after ":"
  std::string escaped_path;  // as written
  std::string path;          // percent-decoded
  std::string query;         // as written, without "?"; empty for a bare "?"
  std::string fragment;      // as written, without "#"
  bool has_user = false;     // user information was given, even an empty one
};
// The parser's error text on failure ("leftover input", ...).
Result<URLParts> ParseURL(std::string_view s);

// s without any trailing c.
std::string_view TrimRightChar(std::string_view s, char c);

}  // namespace korvel::signer
