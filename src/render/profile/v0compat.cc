#include "render/profile/v0compat.h"

#include "base/json.h"
#include "render/profile/embedded.h"

namespace korvel::render::profile {

Result<V0Profile> LoadV0Profile(std::string_view json) {
  V0Profile p;
  if (Status st = json::Unmarshal(json, &p); !st)
    return Fail(Error::Prefix("v0compat profile", st.error()));
  if (p.name != "v0compat" || !p.overlay_supernet.valid())
    return Fail("v0compat profile: incomplete");
  return p;
}

Result<V0Profile> V0Compat() {
  std::optional<std::string_view> bytes = EmbeddedProfile("profiles/v0compat.json");
  if (!bytes) return Fail("v0compat profile: incomplete");
  return LoadV0Profile(*bytes);
}

}  // namespace korvel::render::profile
