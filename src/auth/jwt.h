// The compact JWS reader of the token verifiers: splits and decodes a JWT
// into its header and claims (member maps that refuse duplicate names at the
// top level), its signing input and its signature, and reads members as
// text, numbers and string lists. Pure functions; values are plain data.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace korvel::auth {

// The members of one JSON object by name; values are taken as they are.
class Members {
 public:
  bool Has(std::string_view name) const { return m_.find(name) != m_.end(); }
  // The member as a JSON string; empty when absent or not a string.
  std::string Str(std::string_view name) const;
  // The member as a JSON number; nullopt when absent or not a number.
  std::optional<double> Num(std::string_view name) const;
  // A JSON string as a one-item list, an array of strings as the list;
  // anything else, or absent, as an empty list.
  std::vector<std::string> Strs(std::string_view name) const;
  const boost::json::value* Get(std::string_view name) const;

  std::map<std::string, boost::json::value, std::less<>>& map() { return m_; }
  const std::map<std::string, boost::json::value, std::less<>>& map() const { return m_; }

 private:
  std::map<std::string, boost::json::value, std::less<>> m_;
};

struct Token {
  Members Header;
  Members Claims;
};

struct JWS {
  Token token;
  std::string signing_input;  // the first two parts and the dot, as received
  Bytes signature;            // the decoded third part
};

// One JSON object to its members. Errors (plain): "not an object" (empty
// text included), "duplicate key %q" for a repeated top-level name,
// "trailing data" after the closing brace, or the JSON reader's own text.
Result<Members> DecodeNoDup(std::string_view json);

// A compact JWS: exactly three dot-separated parts of unpadded base64url,
// header and claims objects as DecodeNoDup reads them. Refusals are
// "oidc_malformed".
Result<JWS> ParseJWT(std::string_view token);

// A time claim's number cut to whole seconds (toward zero) and clamped to
// the years 1 to 9999, so that no claim overflows the time arithmetic.
int64_t ClaimSeconds(double v);

}  // namespace korvel::auth
