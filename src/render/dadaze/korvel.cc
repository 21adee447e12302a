// The native overlay configuration of one machine, key by key.
#include "render/dadaze/korvel.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"

namespace korvel::render::dadaze {

namespace {

bool HasCap(const Device& d, std::string_view cap) {
  return std::find(d.Caps.begin(), d.Caps.end(), cap) != d.Caps.end();
}

bool IsLighthouseKind(DeviceKind k) {
  return k == DeviceKind::kLighthouse || k == DeviceKind::kFedLighthouse;
}

// Decides whose partner CAs the machine trusts. A federated lighthouse takes the org's whole list
// without needing a capability, an endpoint, mobile or gateway takes its own grants only with the
// peer-networks capability, and the remaining kinds get none. The bundle, admission and firewall
// entries all work from this one result.
std::vector<Partner> PartnerList(const Org& org, const Device& d) {
  if (d.Kind == DeviceKind::kFedLighthouse) return org.Partners;
  if (d.Kind == DeviceKind::kEndpoint || d.Kind == DeviceKind::kMobile ||
      d.Kind == DeviceKind::kGateway)
    return HasCap(d, kCapPeerNetworks) ? d.Grants : std::vector<Partner>{};
  return {};
}

// Ends each certificate with exactly one newline, whether the input had none or several, so that
// the next one starts on its own line.
void AppendPEM(std::string& bundle, std::string_view pem) {
  while (!pem.empty() && (pem.back() == '\n' || pem.back() == '\r')) pem.remove_suffix(1);
  bundle.append(pem);
  bundle += '\n';
}

// Builds the CA bundle with the org's own CAs first, then the partners', and picks the certificate
// paths. Reported paths win over configured ones, which win over the profile's defaults.
M PKISection(const KorvelProfile& p, const Org& org, const Device& d,
             const std::vector<Partner>& partners) {
  std::string bundle;
  for (const OrgCA& ca : org.CAs) AppendPEM(bundle, ca.PEM);
  // Two grants may share one CA but differ in network; its PEM goes in once. The views point into
  // partners, which outlives this call.
  std::vector<std::string_view> seen;
  for (const Partner& pt : partners) {
    if (std::find(seen.begin(), seen.end(), pt.CASHA) != seen.end()) continue;
    seen.push_back(pt.CASHA);
    AppendPEM(bundle, pt.PEM);
  }
  // Only the org's own CAs are listed here, even when the bundle also holds partner CAs.
  List trusted;
  for (const OrgCA& ca : org.CAs) trusted.push_back(ca.SHA);

  Value cert, key;
  if (d.ReportedPKI) {
    // Reported paths are wrapped in Quoted, which forces double quotes in the YAML; the paths
    // below are plain strings.
    cert = Quoted{d.ReportedPKI->cert};
    key = Quoted{d.ReportedPKI->key};
  } else {
    PKIPaths paths;
    if (d.PKI) {
      paths = *d.PKI;
    } else if (d.Kind == DeviceKind::kEndpoint || d.Kind == DeviceKind::kMobile) {
      std::string platform = d.Platform;
      if (platform.empty() && d.Kind == DeviceKind::kMobile) platform = "android";
      auto it = p.platforms.find(platform);
      // An unknown platform falls back to the profile's default one. If that has no entry either,
      // both paths stay empty.
      if (it == p.platforms.end()) it = p.platforms.find(p.default_platform);
      if (it != p.platforms.end()) paths = it->second;
    } else {
      paths = p.edge_pki;
    }
    cert = paths.cert;
    key = paths.key;
  }
  return M{
      {"ca", std::move(bundle)},    {"cert", std::move(cert)},
      {"key", std::move(key)},      {"blocklist", List(org.Blocklist.begin(), org.Blocklist.end())},
      {"disconnect_invalid", true}, {"unsafe_networks_trusted_cas", std::move(trusted)}};
}

List ViaList(const std::vector<IPAddr>& via) {
  List out;
  for (const IPAddr& g : via) out.push_back(M{{"gateway", g.String()}, {"weight", 100}});
  return out;
}

// The NAT address and egress exit entries of a gateway.
void GatewayEntries(const KorvelProfile& p, const Org& org, const Device& d, List& inbound) {
  for (const NATTarget& t : d.NATTargets) {
    Device nat;
    nat.ID = "nat:" + t.Addr.String();
    // Judged as a machine a person uses: no infrastructure pass, and the
    // rules read here name no kinds.
    nat.Kind = DeviceKind::kEndpoint;
    nat.Zone = t.Zone;
    nat.Profiles = t.Profiles;
    const std::string local = IPPrefix(t.Addr, t.Addr.BitLen()).String();
    for (const Rule& r : org.Rules) {
      // Only rules from the org's own CA with no target restriction apply to a NAT address. A rule
      // aimed at certain kinds, devices or groups is passed over, since this stand-alone Device
      // carries just a zone and profiles.
      if (r.FromCA != "own" || !r.ToKinds.empty() || !r.ToDevices.empty() || !r.ToGroups.empty())
        continue;
      AppendRuleEntries(inbound, {}, r, org, nat, local);
    }
  }
  for (const EgressExit& x : d.EgressExits) {
    const std::string dst = x.Prefix.String();
    for (const OrgCA& ca : org.CAs) {
      // An org-wide exit needs one entry per CA, with no group or source condition, so its group
      // and source lists are ignored.
      if (x.OrgWide) {
        inbound.push_back(
            M{{"port", "any"}, {"proto", "any"}, {"ca_sha", ca.SHA}, {"local_cidr", dst}});
        continue;
      }
      // Groups and sources are alternatives, each with an entry of its own: two CAs, two groups
      // and one source give 2 * (2 + 1) = 6 entries. An exit with neither gets none.
      for (const std::string& g : x.Groups)
        inbound.push_back(M{{"port", "any"},
                            {"proto", "any"},
                            {"groups", List{g}},
                            {"ca_sha", ca.SHA},
                            {"local_cidr", dst}});
      for (const IPPrefix& src : x.Sources)
        inbound.push_back(M{{"port", "any"},
                            {"proto", "any"},
                            {"cidr", src.String()},
                            {"ca_sha", ca.SHA},
                            {"local_cidr", dst}});
    }
  }
}

// Splash and edge hosts run no overlay of their own.
bool renders(DeviceKind k) { return k != DeviceKind::kSplash && k != DeviceKind::kEdgeHost; }

std::unexpected<Error> unknownKind(std::string_view text) {
  return Fail(fmt::format("render: unknown device kind {}", Quote(text)));
}

}  // namespace

// A text that does not parse and a kind without an overlay end in the same error, so callers need
// not tell them apart.
Result<DeviceKind> RenderKind(std::string_view text) {
  Result<DeviceKind> k = ParseDeviceKind(text);
  if (!k || !renders(*k)) return unknownKind(text);
  return *k;
}

// Refusals come first, then each section is built in its own map, and the finished whole is
// validated. Nothing is returned half-built.
Result<M> BuildKorvel(const KorvelProfile& p, const Org& org, const Device& d,
                      const Options& opts) {
  if (!renders(d.Kind)) return unknownKind(Text(d.Kind));
  if (org.CAs.empty()) return Fail("render: the org has no anchored CA");

  const std::vector<Partner> partners = PartnerList(org, d);
  // A missing hook is an error only when there are partners to admit; machines without any render
  // with empty options.
  if (!partners.empty() && !opts.Admit)
    return Fail("render: partner CAs present but no admission hook wired (fail closed)");
  // Every partner must be admitted before PKISection runs, so a refused CA never reaches the
  // bundle. The first refusal ends the render.
  for (const Partner& pt : partners)
    if (Status st = opts.Admit(pt); !st)
      return Fail(Error::Wrapped(fmt::format("render: partner CA {} refused by admission: {}",
                                             pt.CASHA, st.error().text()),
                                 st.error()));

  const bool lh = IsLighthouseKind(d.Kind);
  const bool client = d.Kind == DeviceKind::kEndpoint || d.Kind == DeviceKind::kMobile ||
                      d.Kind == DeviceKind::kGateway;
  // This is the bare capability, whatever the kind or grants: a relay that has it also learns the
  // partner lighthouses.
  const bool peers = HasCap(d, kCapPeerNetworks);

  M pki = PKISection(p, org, d, partners);

  // Lighthouses: the map, the hosts and the alternate addresses in one pass.
  M hostMap;
  List hosts;
  M alts;
  // A lighthouse gets an empty map and host list, as it does not report to other lighthouses.
  if (!lh) {
    for (const Lighthouse& l : org.Lighthouses) {
      const std::string addr = l.VPNAddr.String();
      hostMap.e.push_back({addr, List(l.Underlay.begin(), l.Underlay.end())});
      hosts.push_back(addr);
      // An alternate equal to the overlay address adds nothing and is left out; with no alternates
      // left, the whole key is omitted.
      if (l.Alt && *l.Alt != l.VPNAddr) alts.e.push_back({addr, l.Alt->String()});
    }
    if (peers)
      for (const Lighthouse& l : d.PartnerLighthouses) {
        const std::string addr = l.VPNAddr.String();
        hostMap.e.push_back({addr, List(l.Underlay.begin(), l.Underlay.end())});
        hosts.push_back(addr);
      }
  }
  // The device's own interval wins if it is at least 1, then the mobile profile's for a mobile,
  // then the general one. With a general 60, a device value of 15 gives 15 and 0 gives 60.
  int64_t interval = p.lighthouse_interval;
  if (d.LighthouseInterval >= 1)
    interval = d.LighthouseInterval;
  else if (d.Kind == DeviceKind::kMobile && p.mobile.lighthouse_interval > 0)
    interval = p.mobile.lighthouse_interval;
  M lighthouse{{"am_lighthouse", lh}, {"interval", interval}, {"hosts", std::move(hosts)}};
  if (!alts.empty()) lighthouse.e.push_back({"korvel_alt_addrs", std::move(alts)});
  if (!d.AdvertiseAddrs.empty())
    lighthouse.e.push_back(
        {"advertise_addrs", List(d.AdvertiseAddrs.begin(), d.AdvertiseAddrs.end())});

  // Port 0 lets the system choose. A mobile keeps it even if a listen port is set, an endpoint
  // unless it has its own, and other kinds fall back to the profile's port.
  int64_t port = 0;
  if (d.Kind != DeviceKind::kMobile) {
    if (d.ListenPort != 0)
      port = d.ListenPort;
    else if (d.Kind != DeviceKind::kEndpoint)
      port = p.listen_port;
  }
  M listen{{"host", "[::]"}, {"port", port}};

  M punchy{{"punch", true}, {"respond", true}};
  if (d.Kind == DeviceKind::kMobile && !p.mobile.punchy_delay.empty())
    punchy.e.push_back({"delay", p.mobile.punchy_delay});

  M relay{{"am_relay", d.Kind == DeviceKind::kRelay}, {"use_relays", client}};
  if (client) {
    List relays;
    for (const IPAddr& r : org.Relays) relays.push_back(r.String());
    relay.e.push_back({"relays", std::move(relays)});
  }

  M tun;
  // Lighthouses and relays run without a tunnel device. A mobile gets none of these keys, so its
  // section may stay empty.
  if (lh || d.Kind == DeviceKind::kRelay) {
    tun.e.push_back({"disabled", true});
  } else if (d.Kind != DeviceKind::kMobile) {
    tun.e.push_back({"disabled", false});
    tun.e.push_back({"dev", d.TunDev.empty() ? Value(p.tun_dev) : Value(Quoted{d.TunDev})});
    tun.e.push_back({"mtu", p.tun_mtu});
  }
  if (client && !partners.empty()) {
    List nets;
    // Networks are deduplicated apart from CAs: two partners with different CAs but the same
    // network give one item here and two certificates in the bundle.
    std::vector<IPPrefix> seen;
    for (const Partner& pt : partners) {
      if (std::find(seen.begin(), seen.end(), pt.Network) != seen.end()) continue;
      seen.push_back(pt.Network);
      nets.push_back(pt.Network.String());
    }
    tun.e.push_back({"peer_networks", std::move(nets)});
  }
  // Also decides below whether the timers section is written, so the two appear together or not at
  // all.
  bool routes = false;
  if (d.Kind == DeviceKind::kEndpoint || d.Kind == DeviceKind::kMobile) {
    List list;
    for (const NATRoute& r : org.NATRoutes)
      list.push_back(M{{"route", r.Slice.String()}, {"via", ViaList(r.Via)}, {"metric", 5000}});
    for (const EgressRoute& r : d.EgressRoutes)
      list.push_back(M{{"route", r.Prefix.String()}, {"via", ViaList(r.Via)}, {"metric", 5000}});
    if (!list.empty()) {
      routes = true;
      tun.e.push_back({"unsafe_routes", std::move(list)});
    }
  }

  List inbound = RuleInbound(p, org, d, partners);
  if (d.Kind == DeviceKind::kGateway) GatewayEntries(p, org, d, inbound);
  // Must follow the other inbound entries: it adds ICMP only for CAs that have no such entry yet.
  if (lh) inbound = WithLighthouseICMP(std::move(inbound), partners, org);
  M firewall{{"peer_requires_ca", true},
             {"outbound", List{M{{"port", "any"}, {"proto", "any"}, {"host", "any"}}}}};
  firewall.e.push_back({"inbound", std::move(inbound)});
  if (d.Kind == DeviceKind::kGateway) firewall.e.push_back({"default_local_cidr_any", false});

  // Appended one by one: an initializer list would copy every nested value.
  M config;
  // Eight fixed sections plus at most four optional ones: timers, service, stats and korvel_diag.
  config.e.reserve(12);
  config.e.push_back({"pki", std::move(pki)});
  config.e.push_back({"static_host_map", std::move(hostMap)});
  config.e.push_back({"lighthouse", std::move(lighthouse)});
  config.e.push_back({"listen", std::move(listen)});
  config.e.push_back({"punchy", std::move(punchy)});
  config.e.push_back({"relay", std::move(relay)});
  config.e.push_back({"tun", std::move(tun)});
  config.e.push_back({"firewall", std::move(firewall)});
  if (routes)
    config.e.push_back(
        {"timers", M{{"connection_alive_interval", 3}, {"pending_deletion_interval", 6}}});
  if (d.Platform == "windows" && peers)
    config.e.push_back({"service", M{{"reload_on_paramchange", true}}});
  if (d.Instance) {
    config.e.push_back({"stats", M{{"message_metrics", true}}});
    // A default-constructed time means no diagnosis window. The window is considered only for an
    // instance.
    if (d.DiagUntil != Time{})
      config.e.push_back({"korvel_diag", M{{"until", FormatRFC3339(d.DiagUntil)}}});
  }

  if (Status st = ValidateKorvel(p, config, org, d, partners); !st) return Fail(st.error());
  return config;
}

}  // namespace korvel::render::dadaze
