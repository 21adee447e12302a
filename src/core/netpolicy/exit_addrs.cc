/*
 * Copies a JSON object's string members into a map.
 */
#include "core/netpolicy/exit_addrs.h"

#include <boost/json.hpp>

#include "base/json.h"

namespace korvel::core {

ExitAddrs parseExitAddrs(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return {};
  ExitAddrs out;
  for (const auto& m : v->as_object()) {
    // One non-string value discards the entries already copied, not just its own.
    if (!m.value().is_string()) return {};
    out[std::string(m.key())] = std::string(m.value().as_string());
  }
  return out;
}

}  // namespace korvel::core
