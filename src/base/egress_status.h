// An egress row's status as a value: the texts of the egress_rows table's
// status column, read once where a row is read (an unknown text is an error
// there) and written back as the same text wherever the record goes out
// (rows, JSON answers, audit details, messages). Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where an egress row stands: declared (no traffic), arming (its gateways
// are being readied), active (its traffic leaves through them), retired.
enum class EgressStatus : uint8_t {
  kDeclared,
  kArming,
  kActive,
  kRetired,
};

// Arming or active: a row that is rendered to devices and whose scope and
// declaration stay as they are until it is deactivated.
constexpr bool EgressLive(EgressStatus s) {
  return s == EgressStatus::kArming || s == EgressStatus::kActive;
}

inline const Error kErrUnknownEgressStatus = NewError("unknown egress status");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<EgressStatus> {
  static constexpr auto kList =
      std::to_array<EnumText<EgressStatus>>({{EgressStatus::kDeclared, "declared"},
                                             {EgressStatus::kArming, "arming"},
                                             {EgressStatus::kActive, "active"},
                                             {EgressStatus::kRetired, "retired"}});
  static const Error& Unknown() { return kErrUnknownEgressStatus; }
};

}  // namespace korvel
