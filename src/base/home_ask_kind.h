// The kind of a question to a person's home org as a value: the texts of
// the home_approvals table's kind column and of the home's signed answers,
// read once where a row, a signed answer or a request is read (an unknown
// text is an error there) and written back as the same text wherever the
// question goes out (rows, requests to the home, audit details, messages).
// Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Whose computer the home is asked about: a person's admin-signing computer
// or a tech computer.
enum class HomeAskKind : uint8_t {
  kAdmin,
  kTech,
};

inline const Error kErrUnknownHomeAskKind = NewError("unknown home ask kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<HomeAskKind> {
  static constexpr auto kList = std::to_array<EnumText<HomeAskKind>>(
      {{HomeAskKind::kAdmin, "admin"}, {HomeAskKind::kTech, "tech"}});
  static const Error& Unknown() { return kErrUnknownHomeAskKind; }
};

// The value of a stored text; kErrUnknownHomeAskKind (wrapped with the
// quoted text) for any other text.
inline Result<HomeAskKind> ParseHomeAskKind(std::string_view s) {
  return ParseEnum<HomeAskKind>(s);
}

}  // namespace korvel
