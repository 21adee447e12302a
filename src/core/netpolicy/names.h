// Tag names as the policy model compares them: the system's own names
// (those beginning "korvel:") are never tags, and tag lists are compared,
// counted and locked sorted in byte order without repeats. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/org/tags.h"  // TagsOf

namespace korvel::core {

// True when the name belongs to the system ("korvel:" and anything).
bool SystemName(std::string_view tag);

// A sorted (byte order) copy of the list with repeats removed; the input is
// left as it is.
std::vector<std::string> dedupe(std::span<const std::string> names);
std::vector<std::string> dedupe(const std::vector<std::string>& names);
// The same for a list that may be missing: a missing list stays missing.
std::optional<std::vector<std::string>> dedupe(
    const std::optional<std::vector<std::string>>& names);

}  // namespace korvel::core
