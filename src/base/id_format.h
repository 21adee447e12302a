// Typed ids in fmt's texts: an id that may be none formats as its text or
// "" for none, the reading every message of an ask whose ids may be none
// gives it. An id itself formats as its text through its string_view, with
// no formatter of its own: one declared here would come after fmt had
// already looked for it in a unit built together with a file that formats an
// id without this header, and g++ refuses that. Values; safe from any thread.
#pragma once

#include <fmt/core.h>

#include <optional>
#include <string_view>

#include "base/ids.h"

template <bool (*Form)(std::string_view)>
struct fmt::formatter<std::optional<korvel::ids::ID<Form>>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const std::optional<korvel::ids::ID<Form>>& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id ? std::string_view(id->Text()) : "", ctx);
  }
};
