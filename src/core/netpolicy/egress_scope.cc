#include "core/netpolicy/egress_scope.h"

#include <fmt/format.h>

#include "base/json.h"

namespace korvel::core {

Result<EgressScope> ParseEgressScope(std::string_view text) {
  EgressScope s;
  if (Status st = json::Unmarshal(text, &s); !st)
    return Fail(
        Error::Wrapped(fmt::format("device_scope {}: {}", text, st.error().text()), st.error()));
  return s;
}

}  // namespace korvel::core
