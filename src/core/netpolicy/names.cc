/*
 * Recognises the system's reserved names and normalises tag lists, the vector and optional
 * overloads both ending in the span one, which does the work.
 */
#include "core/netpolicy/names.h"

#include <algorithm>

namespace korvel::core {

bool SystemName(std::string_view tag) { return tag.starts_with("korvel:"); }

std::vector<std::string> dedupe(std::span<const std::string> names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  // unique drops only adjacent repeats, so the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> dedupe(const std::vector<std::string>& names) {
  // Without the explicit span this call would pick itself again and never end.
  return dedupe(std::span<const std::string>(names));
}

std::optional<std::vector<std::string>> dedupe(
    const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::nullopt;
  return dedupe(*names);
}

}  // namespace korvel::core
