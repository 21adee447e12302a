/*
 * Loads the embedded v0compat profile, reads stored policies and maps a device's reported system
 * to a profile platform. Policies are decoded in two passes: first the whole record with its
 * egress elements left raw, then each element that is an object.
 */
#include "render/profile/v0compat.h"

#include <boost/json.hpp>
#include <cctype>

#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "render/profile/embedded.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::render::profile::EgressEntry);
KORVEL_JSON_LOCAL(korvel::render::profile::V0Profile);

namespace korvel::render::profile {

Result<V0Profile> LoadV0Profile(std::string_view json) {
  V0Profile p;
  if (Status st = json::Unmarshal(json, &p); !st)
    return Fail(Error::Prefix("v0compat profile", st.error()));
  auto platform = p.platforms.find(p.default_platform);
  // The end() test must come before platform->second is read.
  if (p.name != "v0compat" || !p.overlay_supernet.valid() || platform == p.platforms.end() ||
      platform->second.key.empty())
    return Fail("v0compat profile: incomplete");
  return p;
}

Result<V0Profile> V0Compat() {
  std::optional<std::string_view> bytes = EmbeddedProfile("profiles/v0compat.json");
  if (!bytes) return Fail("v0compat profile: incomplete");
  return LoadV0Profile(*bytes);
}

namespace {

// The stored form: egress elements are kept raw so that only objects among
// them are decoded. Named as the record so decoder errors name it.
namespace wire {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();
// Has the members of the public V0Policy, except that egress holds raw JSON; a member added there
// is needed here and in ParseV0Policy too.
struct V0Policy {
  std::map<std::string, std::string> lighthouse_endpoints;
  std::vector<std::string> gateways;
  std::vector<V0NATSite> nat_sites;
  std::vector<std::string> relays;
  std::vector<std::string> relays_resource;
  std::optional<bool> am_relay;
  std::vector<json::RawJson> egress;
};
BOOST_DESCRIBE_STRUCT(V0Policy, (),
                      (lighthouse_endpoints, gateways, nat_sites, relays, relays_resource, am_relay,
                       egress))
}  // namespace wire

// The casts matter: std::isspace is undefined for a negative char, which a UTF-8 byte can be.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<V0Policy> ParseV0Policy(std::string_view text) {
  wire::V0Policy w;
  if (Status st = json::Unmarshal(text, &w); !st) return Fail(st.error());
  // Initialized by position, so the order must follow the members of V0Policy; egress starts empty
  // and is filled below.
  V0Policy p{std::move(w.lighthouse_endpoints),
             std::move(w.gateways),
             std::move(w.nat_sites),
             std::move(w.relays),
             std::move(w.relays_resource),
             w.am_relay,
             {}};
  for (const json::RawJson& raw : w.egress) {
    // Only an object's text begins with a brace, so notes, numbers, null and arrays are passed
    // over.
    if (!TrimSpace(raw.text).starts_with('{')) continue;
    EgressEntry e;
    if (Status st = json::Unmarshal(raw.text, &e); !st)
      return Fail(Error::Prefix("egress entry", st.error()));
    p.egress.push_back(std::move(e));
  }
  return p;
}

std::string ResolvePlatform(const V0Profile& p, std::string_view agent_os) {
  std::string os(TrimSpace(agent_os));
  for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Blank text means nothing was reported and returns before the warning.
  if (os.empty()) return p.default_platform;
  if (p.platforms.contains(os)) return os;
  // Logs the text as reported, before trimming and lower-casing.
  LogRecord("WARN", "render: unknown agent_os, using the default platform",
            {{"agent_os", std::string(agent_os)}, {"platform", p.default_platform}});
  return p.default_platform;
}

}  // namespace korvel::render::profile
