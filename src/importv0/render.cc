/*
 * Fills a request from the projected org and one of its devices or sites and hands it to the
 * builder, giving endpoint and gateway configurations and an nftables ruleset. Of the functions
 * here only RenderV1 takes the transaction: it projects the org, picks the device, builds its
 * endpoint configuration, puts the CAs in, applies the layout and writes YAML. The first step that
 * fails ends the render with its error, so no partial document is returned.
 */
#include "importv0/render.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/v0_role.h"
#include "render/nft/v0ruleset.h"

namespace korvel::importv0 {

namespace dz = render::dadaze;

// The text is decoded twice: the outer JSON must be a string, and that string's content must
// itself be a JSON list. A bare list such as [{"port":22}] therefore gives none, and one bad
// element empties the whole result.
std::vector<dz::V0ExternalSpec> ParseExternal(const json::RawJson& v) {
  auto parsed = json::Parse(v.text);
  if (!parsed || !parsed->is_string()) return {};
  std::string_view inner = parsed->as_string();
  auto list = json::Parse(inner);
  if (!list || !list->is_array()) return {};
  std::vector<dz::V0ExternalSpec> out;
  for (const auto& el : list->as_array()) {
    if (!el.is_object()) return {};
    dz::V0ExternalSpec s;
    // A missing or null port or proto keeps the field's default and the element still counts.
    if (const auto* port = el.as_object().if_contains("port"); port && !port->is_null())
      if (!dz::JsonRead(*port, s.Port)) return {};
    if (const auto* proto = el.as_object().if_contains("proto"); proto && !proto->is_null()) {
      if (!proto->is_string()) return {};
      s.Proto = std::string(proto->as_string());
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<dz::M> RenderEndpoint(const render::profile::V0Profile& p, const V0Org& org,
                             const V0Device& d) {
  dz::V0Request req{.CIDR = org.CIDR,
                    .Blocklist = org.Blocklist,
                    .Platform = render::profile::ResolvePlatform(p, d.OS)};
  // An unknown role leaves the optional empty, equals neither value and goes on to the posture
  // path.
  if (const std::optional<V0Role> role = FindEnum<V0Role>(d.Role);
      role == V0Role::kTech || role == V0Role::kExternal) {
    req.Role = d.Role;
    return dz::BuildV0(p, org.Policy, req);
  }
  req.Role = d.Posture.empty() ? "overlayonly" : d.Posture;
  const std::string zone = d.Zone.empty() ? p.default_zone : d.Zone;
  // Zone, profiles and address are set only when something sets the device apart: a zone other
  // than the default, an inbound spec, or an egress scope for its address.
  const bool scoped = zone != p.default_zone || !d.ExternalInbound.empty() ||
                      dz::EgressScopedFor(p, org.Policy, d.IP);
  if (scoped) {
    req.Zone = zone;
    req.Profiles = d.Profiles;
    req.ProfileCatalog = org.Catalog;
    req.ExternalInbound = d.ExternalInbound;
    req.DeviceIP = d.IP;
  }
  return dz::BuildV0(p, org.Policy, req);
}

Result<dz::M> RenderGatewayConfig(const render::profile::V0Profile& p, const V0Org& org,
                                  const V0Site& site) {
  return dz::BuildV0(p, org.Policy,
                     {.CIDR = org.CIDR,
                      .Role = "gateway",
                      .NATSlice = site.NATSlice,
                      .NATZoneRules = site.ZoneRules,
                      .ProfileCatalog = org.Catalog});
}

Result<std::string> RenderNft(const render::profile::V0Profile& p, const V0Org& org,
                              const V0Site& site) {
  std::vector<std::string> prefixes =
      render::nft::EgressCIDRsForSite(org.Policy.egress, site.Slug, int(p.egress_floor));
  return render::nft::BuildRuleset(p.overlay_supernet.String(), site.LANCIDRs,
                                   site.LANIface.empty() ? "eth0" : site.LANIface, site.Mappings,
                                   prefixes);
}

Result<Bytes> RenderV1(const Context& ctx, store::Tx& tx, std::string_view device_id,
                       const std::vector<std::string>& ca_pems, const dz::Layout& layout) {
  Projected pr = KORVEL_TRY(Project(ctx, tx));
  auto it = pr.Devices.find(std::string(device_id));
  if (it == pr.Devices.end())
    return Fail(fmt::format("device {} isn't an imported device", device_id));
  auto prof = render::profile::V0Compat();
  if (!prof) return Fail(prof.error());  // the built-in profile: a defect of the program
  dz::M m = KORVEL_TRY(RenderEndpoint(*prof, pr.Org, it->second));
  if (ca_pems.empty()) return Fail("no anchored CA to inline");
  // Joined as given, but a PEM without a final newline would run into the
  // next one's header: give it one.
  std::string ca;
  for (size_t i = 0; i < ca_pems.size(); ++i) {
    ca += ca_pems[i];
    if (i + 1 < ca_pems.size() && !ca.empty() && ca.back() != '\n') ca += '\n';
  }
  // An existing pki map is copied so that its other keys survive, while a pki of another type
  // gives way to one holding only ca. slot points into m.e, so append nothing to m.e before it is
  // used.
  dz::M pki;
  dz::KV* slot = nullptr;
  for (dz::KV& kv : m.e)
    if (kv.K == "pki") {
      slot = &kv;
      if (const dz::M* old = kv.V.as<dz::M>()) pki = *old;
      break;
    }
  bool placed = false;
  for (dz::KV& kv : pki.e)
    if (kv.K == "ca") {
      kv.V = dz::Value(ca);
      placed = true;
      break;
    }
  if (!placed) pki.e.push_back({"ca", dz::Value(ca)});
  if (slot)
    slot->V = dz::Value(std::move(pki));
  else
    m.e.push_back({"pki", dz::Value(std::move(pki))});
  // Applied after the CAs are in, so the layout works on the complete configuration.
  dz::Apply(layout, m);
  std::string text = KORVEL_TRY(dz::YAML(m));
  return ToBytes(text);
}

}  // namespace korvel::importv0
