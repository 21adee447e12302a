// The kind of a name's target as a value: the part before the colon of the
// names table's target column ("device:<id>", "nat:<id>", "aaaa:<addr>"),
// read once where a target is resolved and written back as the same text.
// Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// What a name points at: a device's address, a NAT resource's address, or
// an address given as is.
enum class NameTargetKind : uint8_t {
  kDevice,
  kNat,
  kAAAA,
};

inline const Error kErrUnknownNameTargetKind = NewError("unknown name target kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<NameTargetKind> {
  static constexpr auto kList =
      std::to_array<EnumText<NameTargetKind>>({{NameTargetKind::kDevice, "device"},
                                               {NameTargetKind::kNat, "nat"},
                                               {NameTargetKind::kAAAA, "aaaa"}});
  static const Error& Unknown() { return kErrUnknownNameTargetKind; }
};

}  // namespace korvel
