#include "dadaze/engine/wfp/guid.h"

#include <fmt/format.h>

#include <charconv>

namespace korvel::dadaze::engine::wfp {

std::string Guid::String() const {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     data1, data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4],
                     data4[5], data4[6], data4[7]);
}

Guid Guid::Parse(std::string_view s) {
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return {};
  auto hex = [&](size_t at, size_t n, auto& out) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, v, 16);
    if (ec != std::errc() || end != s.data() + at + n) return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(v);
    return true;
  };
  Guid g;
  bool ok = hex(0, 8, g.data1) && hex(9, 4, g.data2) && hex(14, 4, g.data3) &&
            hex(19, 2, g.data4[0]) && hex(21, 2, g.data4[1]);
  for (size_t i = 0; ok && i < 6; ++i) ok = hex(24 + 2 * i, 2, g.data4[2 + i]);
  return ok ? g : Guid{};
}

}  // namespace korvel::dadaze::engine::wfp
