// Feeds outside bytes to the reader of an imported org's stored
// predecessor policy, which must refuse what it cannot read and never crash;
// what it accepts must read back to the same policy once written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "harness.h"
#include "render/profile/v0compat.h"

KORVEL_FUZZ_TARGET(v0policy) {
  using namespace korvel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Result<render::profile::V0Policy> p = render::profile::ParseV0Policy(in);
  if (!p) return 0;
  fuzz::Reached("v0policy round trip");
  Result<render::profile::V0Policy> again = render::profile::ParseV0Policy(json::Marshal(*p));
  if (!again || !(*again == *p)) __builtin_trap();
  return 0;
}
