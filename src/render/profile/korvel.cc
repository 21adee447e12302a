/*
 * Turns the embedded korvel.json into a checked KorvelProfile; Korvel only fetches the bytes, and
 * LoadKorvelProfile does the decoding and checks.
 */
#include "render/profile/korvel.h"

#include "base/json.h"
#include "render/profile/embedded.h"

namespace korvel::render::profile {

Result<KorvelProfile> LoadKorvelProfile(std::string_view json) {
  KorvelProfile p;
  if (Status st = json::Unmarshal(json, &p); !st)
    return Fail(Error::Prefix("korvel profile", st.error()));
  auto platform = p.platforms.find(p.default_platform);
  // Missing members keep their defaults, so an empty text, an invalid prefix or port 0 counts as
  // absent. The end() test must precede the use of platform->second.
  const bool complete = p.name == "korvel" && !p.tun_dev.empty() && platform != p.platforms.end() &&
                        !platform->second.key.empty() && p.nat64.region.valid() &&
                        p.nat64.pool.valid() && !p.nat64.tun.empty() && p.nat64.front_port != 0;
  if (!complete) return Fail("korvel profile: incomplete");
  return p;
}

Result<KorvelProfile> Korvel() {
  std::optional<std::string_view> bytes = EmbeddedProfile("profiles/korvel.json");
  if (!bytes) return Fail("korvel profile: incomplete");
  return LoadKorvelProfile(*bytes);
}

}  // namespace korvel::render::profile
