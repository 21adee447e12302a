// The state of the signer's record of an org's deletion as a value: the
// text of the signer_org_retire table's state column and of the signer's
// retire answers, read once where a row or answer is read (an unknown text
// is an error there; the column's check admits only these) and written back
// as the same text wherever the record goes out (rows, answers, messages).
// Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where the signer's retire of an org's keys stands: requested (the keys
// sign nothing from then on), cancelled (they sign again) or destroyed.
enum class OrgRetireState : uint8_t {
  kRequested,
  kCancelled,
  kDestroyed,
};

// Requested or destroyed: the org's keys sign nothing.
constexpr bool RetireFreezes(OrgRetireState s) {
  return s == OrgRetireState::kRequested || s == OrgRetireState::kDestroyed;
}

inline const Error kErrUnknownOrgRetireState = NewError("unknown org retire state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<OrgRetireState> {
  static constexpr auto kList =
      std::to_array<EnumText<OrgRetireState>>({{OrgRetireState::kRequested, "requested"},
                                               {OrgRetireState::kCancelled, "cancelled"},
                                               {OrgRetireState::kDestroyed, "destroyed"}});
  static const Error& Unknown() { return kErrUnknownOrgRetireState; }
};

}  // namespace korvel
