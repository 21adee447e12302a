// The predecessor's configuration shapes: external, endpoint and
// infrastructure, with the keys, values and order its own builder wrote.
#include "render/dadaze/v0.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/v0_role.h"

namespace korvel::render::dadaze {

Result<IPAddr> AddrAdd(IPAddr a, uint64_t n) {
  std::array<uint8_t, 16> b{};
  const int len = a.Is4() ? 4 : 16;
  if (!a.valid()) return Fail("build_config: not an address");
  std::copy_n(a.data(), len, b.begin());
  uint64_t carry = n;
  for (int i = len - 1; i >= 0 && carry != 0; --i) {
    const uint64_t sum = b[i] + (carry & 0xff);
    b[i] = static_cast<uint8_t>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
  // A carry left after the first byte means the sum doesn't fit the family. This also catches an n
  // wider than the address, such as 2^32 added to 0.0.0.0.
  if (carry != 0)
    return Fail(
        fmt::format("build_config: {} + {} is past the end of the address space", a.String(), n));
  if (a.Is4()) return IPAddr::V4({b[0], b[1], b[2], b[3]});
  return IPAddr::V6(b);
}

bool Listed(const std::vector<std::string>& l, std::string_view s) {
  return std::find(l.begin(), l.end(), s) != l.end();
}

std::string PyTuple(const std::vector<std::string>& l) {
  std::string out = "(";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + l[i] + "'";
  }
  return out + ")";
}

namespace {

List Texts(const std::vector<std::string>& l) { return List(l.begin(), l.end()); }

// The relays of a shape: the request's, else the fallbacks in order.
List RelaysOf(const V0Request& req, std::initializer_list<const std::vector<std::string>*> rest,
              const List& lhs) {
  if (!req.Relays.empty()) return Texts(req.Relays);
  // Null and empty lists are both passed over, so the lighthouses serve only when no list has an
  // entry.
  for (const std::vector<std::string>* r : rest)
    if (r && !r->empty()) return Texts(*r);
  return lhs;
}

}  // namespace

namespace v0_detail {

// What every role's config reads: the org's first addresses, the
// lighthouses, the gateways, the zone and the platform's key paths.
struct Frame {
  // The network address of CIDR, from which the fixed offsets are counted.
  IPAddr base;
  List lhs;
  // Moved into the finished config, so it must not be read after that; lhs stays usable.
  M lhMap;
  std::vector<std::string> gateways;
  std::string zone;
  profile::PKIPaths paths;
  M techs;
  M outboundAny;
};

Result<Frame> readFrame(const V0Profile& p, const V0Policy& pol, const V0Request& req) {
  Result<IPPrefix> net = IPPrefix::Parse(req.CIDR);
  if (!net) return Fail(Error::Prefix("build_config: cidr", net.error()));
  Frame f{.base = net->Masked().Addr()};
  auto at = [&](uint64_t n) { return AddrAdd(f.base, n); };
  Result<IPAddr> lh1 = at(3), lh2 = at(4);
  if (!lh1) return Fail(lh1.error());
  if (!lh2) return Fail(lh2.error());
  const std::string LH1 = lh1->String(), LH2 = lh2->String();
  f.gateways = pol.gateways;
  // The policy's gateways replace the computed pair as a whole; the two are not merged.
  if (f.gateways.empty()) {
    Result<IPAddr> g1 = at(1), g2 = at(2);
    if (!g1) return Fail(g1.error());
    if (!g2) return Fail(g2.error());
    f.gateways = {g1->String(), g2->String()};
  }
  f.zone = req.Zone.empty() ? p.default_zone : req.Zone;
  const std::string platform = profile::ResolvePlatform(p, req.Platform);
  // A platform without an entry leaves the paths as default-constructed.
  if (auto it = p.platforms.find(platform); it != p.platforms.end()) f.paths = it->second;
  for (const std::string& lh : {LH1, LH2}) {
    // The policy's endpoints are looked up by the computed address text. A lighthouse without an
    // entry still gets its key, with the profile's placeholder as the endpoint.
    auto it = pol.lighthouse_endpoints.find(lh);
    f.lhMap.e.push_back(
        {lh, List{it != pol.lighthouse_endpoints.end() ? Value(it->second)
                                                       : Value(p.lighthouse_placeholder)}});
  }
  f.lhs = List{LH1, LH2};
  f.techs = M{{"port", "any"}, {"proto", "any"}, {"group", p.groups.techs}};
  f.outboundAny = M{{"port", "any"}, {"proto", "any"}, {"host", "any"}};
  return f;
}

// An endpoint's inbound rules: its posture's, then the external block's.
Result<List> endpointInbound(const V0Profile& p, const V0Request& req, const Frame& f,
                             std::string_view posture) {
  List inbound;
  // The tech posture and the infra zone admit only the techs group; profiles and client ping are
  // left out.
  if (posture == "tech" || f.zone == "infra") {
    inbound.push_back(f.techs);
  } else {
    inbound.push_back(M{{"port", "any"}, {"proto", "icmp"}, {"group", p.groups.client}});
    // Outside the resource zones the request's profiles are ignored and open no port.
    if (Listed(p.resource_zones, f.zone))
      for (const PortValue& port : ExpandProfiles(req.Profiles, req.ProfileCatalog))
        inbound.push_back(
            M{{"port", PortToValue(port)}, {"proto", "any"}, {"group", p.groups.client}});
    inbound.push_back(f.techs);
  }
  // Reached by the tech posture and the infra zone as well, so their external openings are still
  // added.
  if (req.ExternalInbound.empty()) return inbound;
  int64_t first = 0;
  if (auto it = p.dev_ranges.find("external"); it != p.dev_ranges.end()) first = it->second[0];
  Result<IPAddr> ext = AddrAdd(f.base, static_cast<uint64_t>(first));
  if (!ext) return Fail(ext.error());
  const std::string block =
      IPPrefix(*ext, static_cast<int>(p.external_prefix_bits)).Masked().String();
  for (const V0ExternalSpec& x : req.ExternalInbound)
    inbound.push_back(M{{"port", PortToValue(NormNum(x.Port))},
                        {"proto", x.Proto.empty() ? "any" : x.Proto},
                        {"group", p.groups.external},
                        {"cidr", block}});
  return inbound;
}

// An endpoint's routes: each NAT site's slice through its gateways, then
// its egress routes.
List endpointRoutes(const V0Profile& p, const V0Policy& pol, const V0Request& req, const Frame& f,
                    std::string_view posture) {
  List routes;
  for (const profile::V0NATSite& s : pol.nat_sites) {
    // A site without a slice has nothing to route to.
    if (s.slice.empty()) continue;
    List via;
    // A site's own gateways replace the frame's for this route; they get equal weight.
    for (const std::string& g : s.gateways.empty() ? f.gateways : s.gateways)
      via.push_back(M{{"gateway", g}, {"weight", p.via_weight}});
    routes.push_back(M{{"route", s.slice}, {"metric", p.nat_metric}, {"via", std::move(via)}});
  }
  // Techs get the NAT routes but no egress routes.
  if (posture != "tech")
    for (Value& r : EgressRoutesForDevice(p, pol, req.DeviceIP)) routes.push_back(std::move(r));
  return routes;
}

// An endpoint's or an external device's config.
Result<M> endpointConfig(const V0Profile& p, const V0Policy& pol, const V0Request& req, Frame f,
                         bool external) {
  M pki{{"ca", f.paths.ca},
        {"cert", f.paths.cert},
        {"key", f.paths.key},
        {"blocklist", Texts(req.Blocklist)},
        {"disconnect_invalid", true}};
  List outbound, inbound, relays, routes;
  // An external device keeps inbound and routes empty: it accepts nothing and gets no
  // unsafe_routes key. Its zone and profiles play no part.
  if (external) {
    relays = RelaysOf(req, {&pol.relays}, f.lhs);
    outbound.push_back(M{{"port", p.external_outbound_port}, {"proto", "any"}, {"host", "any"}});
  } else {
    // Legacy roles aren't in endpoint_postures, so they render as overlayonly.
    const std::string posture = Listed(p.endpoint_postures, req.Role) ? req.Role : "overlayonly";
    inbound = KORVEL_TRY(endpointInbound(p, req, f, posture));
    outbound.push_back(f.outboundAny);
    // The request's relays win. Next come the resource relays, but only for a non-tech device
    // outside the default zone. The rest use the policy's general relays, then the lighthouses. An
    // empty request zone was already turned into the default zone by readFrame.
    if (!req.Relays.empty())
      relays = Texts(req.Relays);
    else if (posture != "tech" && f.zone != p.default_zone && !pol.relays_resource.empty())
      relays = Texts(pol.relays_resource);
    else
      relays = RelaysOf(req, {&pol.relays}, f.lhs);
    routes = endpointRoutes(p, pol, req, f, posture);
  }
  M tun{{"disabled", false}, {"dev", p.tun_dev}};
  if (!routes.empty()) tun.e.push_back({"unsafe_routes", std::move(routes)});
  return M{{"pki", std::move(pki)},
           {"static_host_map", std::move(f.lhMap)},
           {"lighthouse", M{{"am_lighthouse", false}, {"hosts", f.lhs}}},
           {"listen", M{{"host", "0.0.0.0"}, {"port", 0}}},
           {"punchy", M{{"punch", true}, {"respond", true}}},
           {"relay", M{{"use_relays", true}, {"relays", std::move(relays)}}},
           {"tun", std::move(tun)},
           {"cipher", p.cipher},
           {"firewall", M{{"outbound", std::move(outbound)}, {"inbound", std::move(inbound)}}}};
}

// A relay's or a lighthouse's part over the infra frame.
M relayOrLighthouse(const V0Policy& pol, const V0Request& req, const Frame& f, M c, bool relay) {
  // Set replaces the lighthouse section where it stands, while push_back adds relay and tun after
  // firewall. Swapping one for the other would change the key order of the output.
  if (relay) {
    Set(c, "lighthouse", M{{"am_lighthouse", false}, {"hosts", f.lhs}});
    c.e.push_back({"relay", M{{"am_relay", true}, {"use_relays", false}}});
  } else {
    Set(c, "lighthouse", M{{"am_lighthouse", true}, {"serve_dns", false}});
    // The request decides, then the policy, and with neither a lighthouse also relays.
    const bool am = req.AmRelay.value_or(pol.am_relay.value_or(true));
    c.e.push_back({"relay", M{{"am_relay", am}, {"use_relays", false}}});
  }
  c.e.push_back({"tun", M{{"disabled", true}}});
  // The addresses a lighthouse or relay announces belong to its lighthouse
  // section; the static host map keys only overlay addresses.
  if (!req.AdvertiseAddrs.empty()) {
    for (KV& kv : c.e)
      if (kv.K == "lighthouse")
        std::get<M>(kv.V.v).e.push_back({"advertise_addrs", Texts(req.AdvertiseAddrs)});
  }
  if (req.ListenPort) Set(c, "listen", M{{"host", "[::]"}, {"port", *req.ListenPort}});
  return c;
}

// A gateway's inbound rules for its NAT slice: each NAT address's profiles
// in address order, the techs, then the egress rules.
Result<List> natInbound(const V0Profile& p, const V0Policy& pol, const V0Request& req) {
  // Rules are held by pointer into req, which outlives this call, so sorting moves no strings or
  // profile lists.
  std::vector<std::pair<IPAddr, const V0NATZoneRule*>> rules;
  for (const V0NATZoneRule& r : req.NATZoneRules) {
    // Every address is checked, a lone one too: an unreadable NAT IP is a
    // fault upstream, not something to render around.
    const std::string_view ip = std::string_view(r.NATIP).substr(0, r.NATIP.find('/'));
    Result<IPAddr> a = IPAddr::Parse(ip);
    if (!a) return Fail("build_config: nat_ip is not an address");
    rules.emplace_back(*a, &r);
  }
  std::stable_sort(rules.begin(), rules.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  List inbound;
  for (const auto& [addr, r] : rules) {
    // Skipped only after its address was checked, so a bad address on an infra host still fails
    // the build.
    if (r->Zone == "infra") continue;
    // A bare address is narrowed to itself with /32; one that already has a prefix length is used
    // as written.
    const std::string local = r->NATIP.find('/') == std::string::npos ? r->NATIP + "/32" : r->NATIP;
    for (const PortValue& port : ExpandProfiles(r->Profiles, req.ProfileCatalog))
      inbound.push_back(M{{"port", PortToValue(port)},
                          {"proto", "any"},
                          {"group", p.groups.client},
                          {"local_cidr", local}});
  }
  inbound.push_back(M{
      {"port", "any"}, {"proto", "any"}, {"group", p.groups.techs}, {"local_cidr", req.NATSlice}});
  for (Value& r : EgressGatewayRules(p, pol, req.NATSlice)) inbound.push_back(std::move(r));
  return inbound;
}

// A gateway's part over the infra frame.
Result<M> gatewayConfig(const V0Profile& p, const V0Policy& pol, const V0Request& req,
                        const Frame& f, M c) {
  // Replaces the infra default of [::] and the profile's port.
  Set(c, "listen", M{{"host", "0.0.0.0"}, {"port", 0}});
  c.e.push_back(
      {"relay", M{{"use_relays", true},
                  {"relays", RelaysOf(req, {&pol.relays_resource, &pol.relays}, f.lhs)}}});
  c.e.push_back({"tun", M{{"disabled", false}, {"dev", p.tun_dev}}});
  M firewall = Sub(c, "firewall");
  // With a slice, the NAT rules replace the ping rule of the infra frame instead of adding to it.
  // Without one the ping rule stays and NATZoneRules are not read.
  if (!req.NATSlice.empty()) Set(firewall, "inbound", KORVEL_TRY(natInbound(p, pol, req)));
  firewall.e.push_back({"default_local_cidr_any", false});
  Set(c, "firewall", std::move(firewall));
  return c;
}

}  // namespace v0_detail

// Reads the frame, then picks a shape by role: endpoint or external device, relay or lighthouse,
// gateway. The profile's lists decide which role texts are accepted, except "external", which the
// enum decides. An unreadable network is reported before an unknown role.
Result<M> BuildV0(const V0Profile& p, const V0Policy& pol, const V0Request& req) {
  using namespace v0_detail;
  Frame f = KORVEL_TRY(readFrame(p, pol, req));
  const std::optional<V0Role> role = FindEnum<V0Role>(req.Role);
  const bool external = role == V0Role::kExternal;
  const bool endpoint =
      Listed(p.endpoint_postures, req.Role) || Listed(p.legacy_endpoint, req.Role);
  if (external || endpoint) return endpointConfig(p, pol, req, std::move(f), external);

  // This check has to come before the infra shape: whatever passes it and is neither relay nor
  // lighthouse is rendered as a gateway.
  if (!Listed(p.infra_roles, req.Role)) {
    std::vector<std::string> postures = p.endpoint_postures;
    postures.insert(postures.end(), p.legacy_endpoint.begin(), p.legacy_endpoint.end());
    postures.push_back("external");
    return Fail(fmt::format(
        "build_config: unknown role '{}' -- refusing to render a gateway config. Endpoint "
        "postures: {}; infra roles: {}",
        req.Role, PyTuple(postures), PyTuple(p.infra_roles)));
  }

  const bool isLH = role == V0Role::kLighthouse;
  // The common infra base. The role's builder replaces sections in it and appends relay and tun.
  // f.lhMap is moved out here, and the builders below read only the frame's other fields.
  M c{{"pki", M{{"ca", p.infra_pki.ca}, {"cert", p.infra_pki.cert}, {"key", p.infra_pki.key}}},
      {"static_host_map", std::move(f.lhMap)},
      {"lighthouse", M{{"am_lighthouse", isLH}, {"hosts", isLH ? List{} : f.lhs}}},
      {"listen", M{{"host", "[::]"}, {"port", p.listen_port}}},
      {"punchy", M{{"punch", true}, {"respond", true}}},
      {"cipher", p.cipher},
      {"firewall", M{{"outbound", List{f.outboundAny}},
                     {"inbound", List{M{{"port", "any"}, {"proto", "icmp"}, {"host", "any"}}}}}}};
  if (role == V0Role::kRelay || isLH)
    return relayOrLighthouse(pol, req, f, std::move(c), role == V0Role::kRelay);
  return gatewayConfig(p, pol, req, f, std::move(c));
}

}  // namespace korvel::render::dadaze
