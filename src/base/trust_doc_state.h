// A trust document's state as a value: the text of the trust_docs table's
// state column, read once where a row is read (an unknown text is an error
// there; the column's check admits only these) and written back as the same
// text wherever a document goes out (rows, bundles). Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where one epoch of an org's trust document stands: the one devices
// follow, a newer one waiting for its approval, or replaced.
enum class TrustDocState : uint8_t {
  kCurrent,
  kStaged,
  kSuperseded,
};

inline const Error kErrUnknownTrustDocState = NewError("unknown trust doc state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<TrustDocState> {
  static constexpr auto kList =
      std::to_array<EnumText<TrustDocState>>({{TrustDocState::kCurrent, "current"},
                                              {TrustDocState::kStaged, "staged"},
                                              {TrustDocState::kSuperseded, "superseded"}});
  static const Error& Unknown() { return kErrUnknownTrustDocState; }
};

}  // namespace korvel
