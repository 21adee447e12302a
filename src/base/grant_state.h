// A grant's state as a value: the texts of the grants table's state column
// and of a grant's chain, read once where a row is read (an unknown text is
// an error there) and written back as the same text wherever the grant goes
// out (rows, JSON answers, audit details, messages). Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where a grant between two orgs stands: offered by the grantor, accepted
// by the grantee, made active by the grantor, revoked by either, or past
// its end.
enum class GrantState : uint8_t {
  kOffered,
  kAccepted,
  kActive,
  kRevoked,
  kExpired,
};

// Offered, accepted or active: a grant that still runs (until its end).
constexpr bool GrantLive(GrantState s) {
  return s == GrantState::kOffered || s == GrantState::kAccepted || s == GrantState::kActive;
}

inline const Error kErrUnknownGrantState = NewError("unknown grant state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<GrantState> {
  static constexpr auto kList =
      std::to_array<EnumText<GrantState>>({{GrantState::kOffered, "offered"},
                                           {GrantState::kAccepted, "accepted"},
                                           {GrantState::kActive, "active"},
                                           {GrantState::kRevoked, "revoked"},
                                           {GrantState::kExpired, "expired"}});
  static const Error& Unknown() { return kErrUnknownGrantState; }
};

}  // namespace korvel
