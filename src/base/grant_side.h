// The side of a grant an org holds as a value: the text of the grants
// table's my_role column, read once where a row is read (an unknown text is
// an error there; the column's check admits only these) and written back
// as the same text wherever a grant goes out (rows, JSON answers, audit
// details, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Whether the org offered the grant (its grantor) or received it (its
// grantee); each org keeps its own row of a grant between two.
enum class GrantSide : uint8_t {
  kGrantor,
  kGrantee,
};

inline const Error kErrUnknownGrantSide = NewError("unknown grant side");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<GrantSide> {
  static constexpr auto kList = std::to_array<EnumText<GrantSide>>(
      {{GrantSide::kGrantor, "grantor"}, {GrantSide::kGrantee, "grantee"}});
  static const Error& Unknown() { return kErrUnknownGrantSide; }
};

}  // namespace korvel
