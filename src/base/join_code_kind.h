// A join code's kind as a value: the texts of the join_codes table's kind
// column, read once where a row is read (an unknown text is an error there)
// or where a mint request names one, and written back as the same text
// wherever the code goes out (rows, JSON answers, audit details, messages).
// Values; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

namespace json {
class Writer;
}  // namespace json

// What a join code enrols: one device, a fleet of them, an edge node bound
// to a site or gateway, or an edge placement's container.
enum class JoinCodeKind : uint8_t {
  kDevice,
  kFleet,
  kInfra,
  kPlacement,
};

// The stored texts "device", "fleet", "infra", "placement" (strings that
// live as long as the program).
const std::string& Text(JoinCodeKind k);

inline const Error kErrUnknownJoinCodeKind = NewError("unknown join code kind");

// The value of a stored text; kErrUnknownJoinCodeKind (wrapped with the
// quoted text) for any other text.
Result<JoinCodeKind> ParseJoinCodeKind(std::string_view s);

// JSON: the stored text as a string.
void JsonWrite(json::Writer& w, JoinCodeKind k);
Status JsonRead(const boost::json::value& v, JoinCodeKind& k);

}  // namespace korvel

// fmt prints the stored text, as messages and audit details always have.
template <>
struct fmt::formatter<korvel::JoinCodeKind> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(korvel::JoinCodeKind k, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(korvel::Text(k), ctx);
  }
};
