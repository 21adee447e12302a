// A signer import key's state as a value: the text of the
// signer_import_keys table's state column, read once where a row is read
// (an unknown text is an error there; the column's check admits only these)
// and written back as the same text in messages. Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where the one-run key that seals an import's secrets stands: waiting for
// its import, used by it, or replaced by a newer key for the handle.
enum class ImportKeyState : uint8_t {
  kOpen,
  kUsed,
  kSuperseded,
};

inline const Error kErrUnknownImportKeyState = NewError("unknown import key state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<ImportKeyState> {
  static constexpr auto kList =
      std::to_array<EnumText<ImportKeyState>>({{ImportKeyState::kOpen, "open"},
                                               {ImportKeyState::kUsed, "used"},
                                               {ImportKeyState::kSuperseded, "superseded"}});
  static const Error& Unknown() { return kErrUnknownImportKeyState; }
};

}  // namespace korvel
