// A request's kind as a value: the texts of the requests table's kind
// column, read once where a filing names one (an unknown text is an error
// there) and written back as the same text wherever the request goes out.
// Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// What a request asks for: a change of settings, a setup, the apply of a
// setup, or a resource.
enum class RequestKind : uint8_t {
  kChange,
  kSetup,
  kApplySetup,
  kResource,
};

inline const Error kErrUnknownRequestKind = NewError("unknown request kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<RequestKind> {
  static constexpr auto kList =
      std::to_array<EnumText<RequestKind>>({{RequestKind::kChange, "change"},
                                            {RequestKind::kSetup, "setup"},
                                            {RequestKind::kApplySetup, "apply-setup"},
                                            {RequestKind::kResource, "resource"}});
  static const Error& Unknown() { return kErrUnknownRequestKind; }
};

}  // namespace korvel
