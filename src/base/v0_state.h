// A v0 import's bridge state as a value: the text of the v0_orgs table's
// state column (the org's cutover mode), read once where a row is read (an
// unknown text is an error there; the column's check admits only these)
// and written back as the same text wherever it goes out (rows, audit
// details, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where an org imported from v0 stands in its cutover: imported (v0 still
// the authority), shadowing v0, bridged (this system the authority, v0 fed
// back), or detached (handed back to v0).
enum class V0State : uint8_t {
  kImported,
  kShadow,
  kBridged,
  kDetached,
};

inline const Error kErrUnknownV0State = NewError("unknown v0 bridge state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<V0State> {
  static constexpr auto kList =
      std::to_array<EnumText<V0State>>({{V0State::kImported, "imported"},
                                        {V0State::kShadow, "shadow"},
                                        {V0State::kBridged, "bridged"},
                                        {V0State::kDetached, "detached"}});
  static const Error& Unknown() { return kErrUnknownV0State; }
};

}  // namespace korvel
