// A join code's kind as a value: the texts of the join_codes table's kind
// column, read once where a row is read (an unknown text is an error there)
// or where a mint request names one, and written back as the same text
// wherever the code goes out (rows, JSON answers, audit details, messages).
// Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// What a join code enrols: one device, a fleet of them, an edge node bound
// to a site or gateway, or an edge placement's container.
enum class JoinCodeKind : uint8_t {
  kDevice,
  kFleet,
  kInfra,
  kPlacement,
};

inline const Error kErrUnknownJoinCodeKind = NewError("unknown join code kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<JoinCodeKind> {
  static constexpr auto kList =
      std::to_array<EnumText<JoinCodeKind>>({{JoinCodeKind::kDevice, "device"},
                                             {JoinCodeKind::kFleet, "fleet"},
                                             {JoinCodeKind::kInfra, "infra"},
                                             {JoinCodeKind::kPlacement, "placement"}});
  static const Error& Unknown() { return kErrUnknownJoinCodeKind; }
};

// The value of a stored text; kErrUnknownJoinCodeKind (wrapped with the
// quoted text) for any other text.
inline Result<JoinCodeKind> ParseJoinCodeKind(std::string_view s) {
  return ParseEnum<JoinCodeKind>(s);
}

}  // namespace korvel
