/*
 * Checks two kinds of network-policy value and refuses the first bad one with a message that shows
 * it.
 */
#include "core/org/netcheck.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/gotext.h"
#include "base/json.h"
#include "core/service/errors.h"
#include "render/dadaze/ports.h"

namespace korvel::core {

Result<std::string> natIcon(std::string_view icon) {
  if (icon.empty()) return std::string();
  auto lower = [](char ch) { return ch >= 'a' && ch <= 'z'; };
  // The empty case returned above, so icon[0] exists. "a-1" passes; "1a" and "Printer" are
  // refused.
  bool glyph = icon.size() <= 32 && lower(icon[0]) && std::ranges::all_of(icon, [&](char ch) {
                 return lower(ch) || (ch >= '0' && ch <= '9') || ch == '-';
               });
  if (!glyph)
    return Fail(Refusef(
        "icon {}: a glyph name such as printer or scale (lower-case letters, digits and -, at "
        "most 32)",
        Quote(icon)));
  return std::string(icon);
}

Status validProfilePorts(const boost::json::array& ports) {
  for (const boost::json::value& v : ports) {
    render::dadaze::PortValue p;
    // The && matters: p is normalised and range-checked only once JsonRead has filled it.
    bool ok = render::dadaze::JsonRead(v, p).has_value() &&
              render::dadaze::ValidProfilePort(render::dadaze::NormNum(p));
    if (ok) continue;
    // A string is shown bare, without JSON quotes; any other value is shown as its JSON text.
    std::string shown = v.is_string() ? std::string(v.as_string()) : json::Marshal(v);
    return Fail(Refusef(
        "port {}: a profile's ports are numbers or lo-hi ranges, 1-65535 (no protocol: the rule "
        "using the profile sets it)",
        shown));
  }
  return Ok();
}

}  // namespace korvel::core
