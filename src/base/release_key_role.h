// The role of an online release key as a value: the text of a key's role in
// the release trust file, read once where the file is read (an unknown text
// makes the file malformed there) and written as the same text wherever a
// key or what it verified goes out (the file, messages, listings). Values;
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// What an online key may sign: release manifests past canary, canary-only
// manifests, or the rings file.
enum class ReleaseKeyRole : uint8_t {
  kRelease,
  kCanary,
  kRings,
};

inline const Error kErrUnknownReleaseKeyRole = NewError("unknown release key role");

// Each enumerator beside its text, in declared order.
template <>
struct EnumTexts<ReleaseKeyRole> {
  static constexpr auto kList =
      std::to_array<EnumText<ReleaseKeyRole>>({{ReleaseKeyRole::kRelease, "release"},
                                               {ReleaseKeyRole::kCanary, "canary"},
                                               {ReleaseKeyRole::kRings, "rings"}});
  static const Error& Unknown() { return kErrUnknownReleaseKeyRole; }
};

}  // namespace korvel
