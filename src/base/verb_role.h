// The standing an admin verb needs as a value: the text of a verb's role in
// the verb table and in the verb list the admin API sends, written as that
// text wherever a verb goes out (the list, refusals); also the standing a
// join code was minted under (its creator_role column, read once at the
// row). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"
#include "base/role.h"

namespace korvel {

// An org role (one that ranks as high passes), highest first as Role's, or
// the instance operator alone.
enum class VerbRole : uint8_t {
  kOwner,
  kAdmin,
  kTech,
  kRequester,
  kViewer,
  kOperator,
};

inline const Error kErrUnknownVerbRole = NewError("unknown verb role");

// Each enumerator beside its text, in declared order.
template <>
struct EnumTexts<VerbRole> {
  static constexpr auto kList =
      std::to_array<EnumText<VerbRole>>({{VerbRole::kOwner, "owner"},
                                         {VerbRole::kAdmin, "admin"},
                                         {VerbRole::kTech, "tech"},
                                         {VerbRole::kRequester, "requester"},
                                         {VerbRole::kViewer, "viewer"},
                                         {VerbRole::kOperator, "operator"}});
  static const Error& Unknown() { return kErrUnknownVerbRole; }
};

// The org role a verb needs; none for the operator's verbs.
constexpr std::optional<Role> OrgRoleOf(VerbRole v) {
  switch (v) {
    case VerbRole::kOwner:
      return Role::kOwner;
    case VerbRole::kAdmin:
      return Role::kAdmin;
    case VerbRole::kTech:
      return Role::kTech;
    case VerbRole::kRequester:
      return Role::kRequester;
    case VerbRole::kViewer:
      return Role::kViewer;
    case VerbRole::kOperator:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace korvel
