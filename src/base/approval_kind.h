// An approval's kind as a value: the texts of the approvals table's kind
// column, read once where a row is read (an unknown text is an error there)
// and written back as the same text wherever the approval goes out (JSON
// answers, audit details, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// What an approval lets happen: a device enrol, a tech's device, a tech
// mint past the limit, or one use of the org's trust anchor by an Owner.
enum class ApprovalKind : uint8_t {
  kDevice,
  kTechDevice,
  kTechMintOverlimit,
  kAnchorUse,
};

inline const Error kErrUnknownApprovalKind = NewError("unknown approval kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<ApprovalKind> {
  static constexpr auto kList = std::to_array<EnumText<ApprovalKind>>(
      {{ApprovalKind::kDevice, "device"},
       {ApprovalKind::kTechDevice, "tech-device"},
       {ApprovalKind::kTechMintOverlimit, "tech-mint-overlimit"},
       {ApprovalKind::kAnchorUse, "anchor-use"}});
  static const Error& Unknown() { return kErrUnknownApprovalKind; }
};

}  // namespace korvel
