// A Windows GUID as the Windows records hold it, with its registry text
// form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". A value type.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::dadaze::engine::wfp {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  std::array<uint8_t, 8> data4{};
  // Upper-case hex in braces.
  std::string String() const;
  // The text form (braces optional, either case); the zero GUID for
  // anything else.
  static Guid Parse(std::string_view s);
  bool IsZero() const { return *this == Guid{}; }
  auto operator<=>(const Guid&) const = default;
};

}  // namespace korvel::dadaze::engine::wfp
