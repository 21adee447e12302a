// Helpers shared by the issuance rules' sources; not part of the interface.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/device_state.h"
#include "base/gotext.h"
#include "base/ip.h"

namespace korvel::policy::issuance::detail {

inline constexpr std::array<DeviceKind, 3> placementKinds{
    DeviceKind::kLighthouse, DeviceKind::kFedLighthouse, DeviceKind::kRelay};

template <class List, class T>
bool Has(const List& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A list of prefixes as "[a b]".
inline std::string PrefixList(const std::vector<IPPrefix>& ps) {
  std::vector<std::string> texts;
  texts.reserve(ps.size());
  for (const IPPrefix& p : ps) texts.push_back(p.String());
  return FormatList(texts);
}

}  // namespace korvel::policy::issuance::detail
