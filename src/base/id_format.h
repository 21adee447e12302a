// Typed ids in fmt's texts: an id formats as its text, and an id that may
// be none as its text or "" for none, the reading every message of an ask
// whose ids may be none gives it. Values; safe from any thread.
#pragma once

#include <fmt/core.h>

#include <optional>
#include <string_view>

#include "base/ids.h"

template <bool (*Form)(std::string_view)>
struct fmt::formatter<korvel::ids::ID<Form>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const korvel::ids::ID<Form>& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.Text(), ctx);
  }
};

template <bool (*Form)(std::string_view)>
struct fmt::formatter<std::optional<korvel::ids::ID<Form>>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const std::optional<korvel::ids::ID<Form>>& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id ? std::string_view(id->Text()) : "", ctx);
  }
};
