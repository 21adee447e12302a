// The kind of a hosted edge instance as a value: the texts of the edge
// placements' and edge ports' kind columns, read once where a row is read
// (an unknown text is an error there) and written back as the same text
// wherever the record goes out (rows, JSON answers, audit details,
// messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// What a hosted instance serves: the org's lighthouse, its federation
// lighthouse or a relay.
enum class PlacementKind : uint8_t {
  kLighthouse,
  kFedLighthouse,
  kRelay,
};

inline const Error kErrUnknownPlacementKind = NewError("unknown placement kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<PlacementKind> {
  static constexpr auto kList =
      std::to_array<EnumText<PlacementKind>>({{PlacementKind::kLighthouse, "lighthouse"},
                                              {PlacementKind::kFedLighthouse, "fedlighthouse"},
                                              {PlacementKind::kRelay, "relay"}});
  static const Error& Unknown() { return kErrUnknownPlacementKind; }
};

}  // namespace korvel
