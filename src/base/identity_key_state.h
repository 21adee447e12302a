// A device or person key's status and kind as values: the texts of the
// identity_keys table's status and kind columns, read once where a row is read (an
// unknown text is an error there) and written back as the same text
// wherever it goes out (rows, refusals, messages). Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Whether a registered key still speaks: only an active key's signatures
// are taken; a forgotten or blocked one is refused.
enum class IdentityKeyStatus : uint8_t {
  kActive,
  kForgotten,
  kBlocked,
};

inline const Error kErrUnknownIdentityKeyStatus = NewError("unknown identity key status");

// Where a person's key lives: in a TPM, in software, or in a browser (an
// admin key only).
enum class IdentityKeyKind : uint8_t {
  kTpm,
  kSoftware,
  kBrowser,
};

inline const Error kErrUnknownIdentityKeyKind = NewError("unknown identity key kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<IdentityKeyStatus> {
  static constexpr auto kList =
      std::to_array<EnumText<IdentityKeyStatus>>({{IdentityKeyStatus::kActive, "active"},
                                                  {IdentityKeyStatus::kForgotten, "forgotten"},
                                                  {IdentityKeyStatus::kBlocked, "blocked"}});
  static const Error& Unknown() { return kErrUnknownIdentityKeyStatus; }
};

template <>
struct EnumTexts<IdentityKeyKind> {
  static constexpr auto kList =
      std::to_array<EnumText<IdentityKeyKind>>({{IdentityKeyKind::kTpm, "tpm"},
                                                {IdentityKeyKind::kSoftware, "software"},
                                                {IdentityKeyKind::kBrowser, "browser"}});
  static const Error& Unknown() { return kErrUnknownIdentityKeyKind; }
};

}  // namespace korvel
