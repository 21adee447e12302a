// A person's role in an org as a value: the texts of the role columns of
// role bindings, trust rules and invites, read once where a row is read (an
// unknown text is an error there; the columns' checks admit only these) and
// written back as the same text wherever a role goes out (rows, JSON answers,
// audit details, messages). Values; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/enum_text.h"
#include "base/error.h"
#include "base/json.h"

namespace korvel {

// The org roles, highest first. The instance operator stands outside them.
enum class Role : uint8_t {
  kOwner,
  kAdmin,
  kTech,
  kRequester,
  kViewer,
};

inline const Error kErrUnknownRole = NewError("unknown role");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<Role> {
  static constexpr auto kList = std::to_array<EnumText<Role>>({{Role::kOwner, "owner"},
                                                               {Role::kAdmin, "admin"},
                                                               {Role::kTech, "tech"},
                                                               {Role::kRequester, "requester"},
                                                               {Role::kViewer, "viewer"}});
  static const Error& Unknown() { return kErrUnknownRole; }
};

// viewer 1, requester 2, tech 3, admin 4, owner 5.
constexpr int RoleRank(Role r) { return static_cast<int>(Role::kViewer) + 1 - static_cast<int>(r); }

// Whether a holder of `have` has the rights of `want`: it ranks at least as
// high.
constexpr bool Covers(Role have, Role want) { return RoleRank(have) >= RoleRank(want); }

// Whether one of the roles covers `want`.
inline bool HoldsRole(const std::vector<Role>& roles, Role want) {
  return std::ranges::any_of(roles, [&](Role r) { return Covers(r, want); });
}

}  // namespace korvel

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::Role>);
