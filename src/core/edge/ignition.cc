#include "core/edge/ignition.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <regex>

#include "base/device_state.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/random.h"
#include "core/core.h"
#include "core/docs/store_render.h"
#include "core/edge/site_relays.h"
#include "core/fleet/codes.h"
#include "core/netpolicy/policy.h"
#include "core/ports/edge_plane.h"
#include "core/service/errors.h"
#include "protocol/records.h"
#include "protocol/trust.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/orgs.h"
#include "store/db/xact_lock.h"
#include "store/store.h"

namespace korvel::core {

namespace ignition {

namespace db = store::db;
using edge::ignition::Window;

constexpr std::string_view kPlaceholderCode = "TC1-PLACEHOLDER";
constexpr Duration kCodeTTL = std::chrono::hours(1);
constexpr Duration kPartnerFresh = std::chrono::minutes(15);
constexpr std::string_view kCandidateDays[] = {"Tue", "Thu", "Sat", "Mon", "Wed", "Fri", "Sun"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Window windowOf(const db::NodeWindow& r) {
  return {.Day = r.day, .Start = r.start_time, .LengthMinutes = r.length_minutes};
}

bool overlapsAny(const Window& w, const std::vector<Window>& list) {
  return std::ranges::any_of(list, [&](const Window& o) { return w.Overlaps(o); });
}

// What the walk of the window records gathers for one node.
struct walked {
  std::set<std::string> used_macs;
  std::string recorded_mac;
  std::vector<Window> peers, hostless;
  std::vector<std::pair<std::string, Window>> partners;  // by name, in record order
  std::vector<HostPeerFact> host_peers;
};

walked walk(const std::vector<db::NodeWindow>& rows, const EdgeIgnitionReq& req, DeviceKind kind,
            std::string_view site_id, std::string_view host) {
  walked w;
  for (const db::NodeWindow& r : rows) {
    if (r.name == req.name) {
      w.recorded_mac = r.mac.value_or("");
      continue;
    }
    if (r.mac && !r.mac->empty()) w.used_macs.insert(*r.mac);
    Window win = windowOf(r);
    if (!r.host || r.host->empty()) w.hostless.push_back(win);
    bool partner =
        r.kind == req.kind && (kind != DeviceKind::kGateway || r.site_id.value_or("") == site_id);
    if (partner) {
      w.peers.push_back(win);
      w.partners.emplace_back(r.name, win);
    } else if (!host.empty() && r.host.value_or("") == host) {
      w.peers.push_back(win);
      w.host_peers.push_back({.name = r.name, .kind = r.kind, .window = win});
    }
  }
  return w;
}

// Whether the database refused the MAC as another node's.
bool macTaken(const Error& e) {
  const store::PgError* pg = As<store::PgError>(e);
  return pg && pg->sqlstate == "23505" && pg->constraint == "node_windows_org_mac";
}

}  // namespace ignition

Result<std::string> NormalizeMAC(std::string_view mac) {
  std::string hex;
  for (char ch : ignition::trim(mac))
    if (ch != ':' && ch != '-' && ch != '.')
      hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  bool ok = hex.size() == 12 && std::ranges::all_of(hex, [](char ch) {
              return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F');
            });
  if (!ok || hex == std::string(12, '0'))
    return Fail(Refusef("MAC {} (12 hex digits, e.g. 02:AB:CD:EF:01:23)", Quote(mac)));
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  if (std::stoi(hex.substr(0, 2), nullptr, 16) & 1)
    return Fail(Refusef("MAC {} is multicast: a VM adapter needs a unicast MAC", out));
  return out;
}

Result<std::string> newNodeMAC(const std::set<std::string>& used) {
  for (int i = 0; i < 16; ++i) {
    Bytes b = RandomBytes(5);
    std::string raw = "02";
    for (uint8_t x : b) raw += fmt::format(":{:02x}", x);
    std::string mac = KORVEL_TRY(NormalizeMAC(raw));
    if (!used.contains(mac)) return mac;
  }
  return Fail(NewError("core: no free node MAC after 16 tries"));
}

Result<std::string> normalizeNodeHost(std::string_view host) {
  std::string h(ignition::trim(host));
  if (h.empty()) return h;
  std::ranges::transform(h, h.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (size_t dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  static const std::regex kLabel("^[a-z0-9]([a-z0-9_-]{0,61}[a-z0-9])?$");
  if (!std::regex_match(h, kLabel))
    return Fail(Refusef(
        "host {} is not a hypervisor host's name (letters, digits, '_', '-'; up to 63, then any "
        "domain)",
        Quote(host)));
  return h;
}

std::pair<bool, std::string> partnerReady(Time now, const PartnerFact& p) {
  if (ParseEnum<DeviceStatus>(p.status) != DeviceStatus::kActive)
    return {false, "status " + p.status};
  if (!p.last_seen) return {false, "never checked in"};
  Duration age = now - *p.last_seen;
  if (age > ignition::kPartnerFresh) {
    Duration secs = std::chrono::round<std::chrono::seconds>(age);
    return {false, fmt::format("last check-in {} ago (more than {})", FormatDuration(secs),
                               FormatDuration(ignition::kPartnerFresh))};
  }
  std::vector<std::string> off;
  for (const PartnerVerdict& v : p.verdicts)
    if (v.state != ConvergeState::kConverged) off.push_back(v.doc + " " + Text(v.state));
  if (!off.empty()) return {false, fmt::format("{}", fmt::join(off, ", "))};
  return {true, ""};
}

Result<RecreateFacts> recreateFacts(
    Core& c, const Context& ctx, const OrgID& org_id, DeviceKind kind, std::string_view name,
    std::string_view site_id,
    const std::vector<std::pair<std::string, edge::ignition::Window>>& partner_windows) {
  namespace db = store::db;
  RecreateFacts out{.generated_at = Clock(c)};
  std::map<std::string, edge::ignition::Window> windows(partner_windows.begin(),
                                                        partner_windows.end());
  std::vector<db::Device> devices;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    devices = KORVEL_TRY(db::ListDevices(ctx, tx, org_id));
    return Ok();
  }));
  std::map<std::string, db::Device> kept;  // by name: the one created last
  for (db::Device& d : devices) {
    if (d.kind != kind || d.name == name || d.status == DeviceStatus::kDecommissioned ||
        d.status == DeviceStatus::kForgotten || d.status == DeviceStatus::kMoved)
      continue;
    if (kind == DeviceKind::kGateway && d.site_id.value_or("") != site_id) continue;
    if (kind != DeviceKind::kGateway && !windows.contains(d.name)) continue;
    auto it = kept.find(d.name);
    if (it == kept.end() || it->second.created_at < d.created_at) kept[d.name] = std::move(d);
  }
  std::set<std::string> names;
  for (const auto& [n, _] : kept) names.insert(n);
  for (const auto& [n, _] : windows) names.insert(n);
  for (const std::string& n : names) {
    PartnerFact p{.name = n, .status = "not-enrolled"};
    if (auto w = windows.find(n); w != windows.end()) p.window = w->second;
    if (auto k = kept.find(n); k != kept.end()) {
      const db::Device& d = k->second;
      p.device = d.id;
      p.status = Text(d.status);
      p.last_seen = d.last_seen;
      if (protocol::Health h; !d.health.text.empty() && json::Unmarshal(d.health.text, &h))
        p.lan_addrs = std::move(h.lan_addrs);
      if (d.status == DeviceStatus::kActive)
        for (DocVerdict& v :
             KORVEL_TRY(EdgeVerdicts(c, ctx, StoreRender(), org_id, out.generated_at, d)))
          p.verdicts.push_back(
              {.doc = v.doc, .state = v.state, .detail = {json::Marshal(v.detail)}});
      if (p.verdicts.empty())
        p.verdicts.push_back({.doc = "config",
                              .state = ConvergeState::kNoReceipt,
                              .detail = {json::Marshal("no active identity: " + Text(d.status))}});
    }
    std::tie(p.ready, p.not_ready) = partnerReady(out.generated_at, p);
    out.partners.push_back(std::move(p));
  }
  return out;
}

namespace ignition {

// What the request asks, checked and normalised: nothing here reads the
// database.
struct asked {
  DeviceKind kind;
  std::optional<SiteNodeListing> listing;  // without its files
  std::optional<RelayAddrPort> pub;
  std::optional<Window> window;
  std::string mac;   // normalised, empty when none is asked
  std::string host;  // normalised, empty when none is named
  CallerRole actor;  // the caller's standing, as the request names it
};

// A requested window: a day, one space and HH:MM, 60 minutes long.
Result<Window> requestedWindow(std::string_view text) {
  std::string_view w = trim(text);
  size_t sp = w.find(' ');
  Window win;
  if (sp != std::string_view::npos)
    win = {.Day = std::string(w.substr(0, sp)),
           .Start = std::string(w.substr(sp + 1)),
           .LengthMinutes = 60};
  if (sp == std::string_view::npos || !win.Valid())
    return Fail(Refusef("window {} (e.g. \"Tue 03:00\", UTC)", Quote(text)));
  return win;
}

Result<asked> checkRequest(Core& c, const EdgeIgnitionReq& req) {
  Result<DeviceKind> parsed = ParseDeviceKind(req.kind);
  if (!parsed || (*parsed != DeviceKind::kGateway && *parsed != DeviceKind::kRelay))
    return Fail(Refusef("edge ignition is for a gateway or a site relay"));
  asked out{.kind = *parsed};
  out.actor = CallerRoleOf(req.actor_role);
  if (!out.actor.AdminOrAbove()) return Fail(Refusef("edge ignition is for an Owner or an Admin"));
  out.listing = KORVEL_TRY(checkSiteNodeImages(c, req.image, req.nat64_image));
  if (out.listing) {
    out.listing->Files.clear();
    out.listing->Host.clear();
  }
  if (!req.public_addr.empty()) {
    if (out.kind != DeviceKind::kRelay)
      return Fail(Refusef("only a site relay declares a public address (--public)"));
    out.pub = KORVEL_TRY(ValidRelayPublic(req.public_addr));
  }
  if (!req.window.empty()) out.window = KORVEL_TRY(requestedWindow(req.window));
  if (!req.mac.empty()) out.mac = KORVEL_TRY(NormalizeMAC(req.mac));
  out.host = KORVEL_TRY(normalizeNodeHost(req.host));
  return out;
}

// The node's site: a gateway's, which must hold a LAN NIC; a relay has none.
struct nodeSite {
  std::string id;
  std::string lan_iface;
  std::optional<std::vector<std::string>> lan_cidrs;  // none for a relay
};

Result<nodeSite> siteOf(const Context& ctx, store::Tx& tx, const EdgeIgnitionReq& req,
                        DeviceKind kind) {
  nodeSite out;
  if (kind != DeviceKind::kGateway) {
    if (!req.site.empty()) return Fail(Refusef("a site relay takes no site"));
    return out;
  }
  if (req.site.empty()) return Fail(Refusef("a gateway names its site (--site)"));
  db::Site site = KORVEL_TRY(siteByRef(ctx, tx, req.site));
  if (!site.lan_iface || site.lan_iface->empty())
    return Fail(Refusef("site {0} has no LAN NIC: korvel site set --site {0} --lan_iface <nic>",
                        site.slug));
  out.id = site.id;
  out.lan_iface = *site.lan_iface;
  out.lan_cidrs.emplace();
  for (const IPPrefix& p : site.lan_cidrs) out.lan_cidrs->push_back(p.String());
  return out;
}

// The pair's lock; the node's recorded host, which
// becomes its host when the request names none and refuses another unless
// the node moved; the host's lock. Gives the records as they stand under
// both locks.
Result<std::vector<db::NodeWindow>> lockedRecords(const Context& ctx, store::Tx& tx,
                                                  const EdgeIgnitionReq& req,
                                                  std::string_view site_id, std::string& host) {
  KORVEL_TRY(db::XactLockExtended(ctx, tx,
                                  fmt::format("edge-window/{}/{}/{}", req.org, req.kind, site_id)));
  std::vector<db::NodeWindow> rows = KORVEL_TRY(db::ListNodeWindows(ctx, tx, req.org));
  for (const db::NodeWindow& r : rows) {
    if (r.name != req.name || !r.host || r.host->empty()) continue;
    if (!host.empty() && host != *r.host && !req.move_host)
      return Fail(Refusef(
          "{} is recorded on host {}, not {}: if the node moved, mint with --move_host (the "
          "helper: -MoveHost)",
          req.name, *r.host, host));
    if (host.empty()) host = *r.host;
  }
  KORVEL_TRY(db::XactLockExtended(ctx, tx, fmt::format("edge-window-host/{}/{}", req.org, host)));
  return db::ListNodeWindows(ctx, tx, req.org);
}

// The key id of the org's current anchor.
Result<std::string> anchorKid(const Context& ctx, store::Tx& tx, const OrgID& org) {
  Result<db::GetCurrentTrustDocRow> trust = db::GetCurrentTrustDoc(ctx, tx, org);
  if (!trust) return Fail(Error::Prefix("core: the org's anchor", trust.error()));
  Result<protocol::ParsedTrustDoc> doc = protocol::ParseTrustDoc(AsText(trust->envelope));
  if (!doc) return Fail(Error::Prefix("core: the org's anchor", doc.error()));
  return doc->doc.anchor.kid;
}

// The node's MAC: the recorded one stays, a requested one must be free,
// else a new one.
Result<std::string> settleMAC(const walked& w, std::string_view name, const std::string& mac) {
  if (!w.recorded_mac.empty()) {
    if (!mac.empty() && mac != w.recorded_mac)
      return Fail(Refusef("MAC {} is not {}'s recorded MAC {}: that VM is not the recorded node",
                          mac, name, w.recorded_mac));
    return w.recorded_mac;
  }
  if (mac.empty()) return newNodeMAC(w.used_macs);
  if (w.used_macs.contains(mac))
    return Fail(Refusef("MAC {} is already another node's in this org", mac));
  return mac;
}

// The first candidate window clear of the peers and the host-less
// nodes, else the first clear of the peers alone.
Result<Window> pickWindow(const walked& w) {
  std::vector<Window> both = w.peers;
  both.insert(both.end(), w.hostless.begin(), w.hostless.end());
  const std::array<const std::vector<Window>*, 2> passes{&both, &w.peers};
  for (const std::vector<Window>* avoid : passes)
    for (std::string_view day : kCandidateDays) {
      Window cand{.Day = std::string(day), .Start = "03:00", .LengthMinutes = 60};
      if (!overlapsAny(cand, *avoid)) return cand;
    }
  return Fail(Refusef("ignition: no free update window left for this site (or this host's nodes)"));
}

// The requested or picked window, which no peer's may
// overlap.
Result<Window> settleWindow(const std::optional<Window>& wanted, const walked& w) {
  Window window;
  if (wanted)
    window = *wanted;
  else
    window = KORVEL_TRY(pickWindow(w));
  for (const Window& p : w.peers)
    if (window.Overlaps(p))
      return Fail(Refusef(
          "window {} {} overlaps a peer's ({} {}): pair members, and nodes on one host, never "
          "update together",
          window.Day, window.Start, p.Day, p.Start));
  return window;
}

// The node's window record, every column replaced.
Status recordWindow(const Context& ctx, store::Tx& tx, const EdgeIgnitionReq& req,
                    const std::string& site_id, const Window& window, const std::string& mac,
                    const std::string& host) {
  Status up =
      db::UpsertNodeWindow(ctx, tx,
                           {.org_id = req.org,
                            .name = req.name,
                            .kind = req.kind,
                            .site_id = site_id.empty() ? std::nullopt : std::optional(site_id),
                            .day = window.Day,
                            .start_time = window.Start,
                            .length_minutes = static_cast<int32_t>(window.LengthMinutes),
                            .mac = mac,
                            .host = host.empty() ? std::nullopt : std::optional(host)});
  if (!up && macTaken(up.error()))
    return Fail(Refusef("MAC {} is already another node's in this org", mac));
  return up;
}

// The document with a code (the trial's placeholder or the minted one); a
// rendering error is a refusal of its own text.
Result<std::string> render(const edge::ignition::Params& params, std::string code,
                           const std::string& image, const Window& window) {
  Result<std::string> doc = edge::ignition::Render(
      {.params = params, .Code = std::move(code), .Image = image, .window = window});
  if (!doc) return Fail(Refusef("{}", doc.error().text()));
  return doc;
}

// The node's single-use infra code, bound to its kind, name and
// site.
Result<MintCodeResp> mintInfraCode(Core& c, const Context& ctx, const EdgeIgnitionReq& req,
                                   const CallerRole& actor, const std::string& site_id) {
  return MintCode(c, ctx,
                  {.org = req.org,
                   .kind = "infra",
                   .ttl = std::chrono::duration_cast<std::chrono::nanoseconds>(kCodeTTL).count(),
                   .bound_kind = req.kind,
                   .bound_name = req.name,
                   .bound_site = site_id,
                   .Actor = req.actor,
                   .ActorRole = actor});
}

}  // namespace ignition

Result<EdgeIgnitionResp> EdgeIgnition(Core& c, const Context& ctx, const EdgeIgnitionReq& req) {
  namespace db = store::db;
  using edge::ignition::Window;
  // 1-7: everything that needs no database.
  ignition::asked ask = KORVEL_TRY(ignition::checkRequest(c, req));
  edge::ignition::Params params{.control_url = req.control_url,
                                .controller_id = c.ControllerID,
                                .org = req.org.Text(),
                                .kind = req.kind,
                                .name = req.name,
                                .nat64_image = req.nat64_image};
  ignition::nodeSite site;
  std::string host = std::move(ask.host);
  std::string mac;
  Window window;
  std::vector<std::pair<std::string, Window>> partners;
  std::vector<HostPeerFact> host_peers;
  // 8: the window record, under the pair's lock, then the host's.
  KORVEL_TRY(c.DB->InOrg(ctx, req.org, [&](store::Tx& tx) -> Status {
    site = KORVEL_TRY(ignition::siteOf(ctx, tx, req, ask.kind));
    params.site = site.id;
    params.lan_iface = site.lan_iface;
    std::vector<db::NodeWindow> rows =
        KORVEL_TRY(ignition::lockedRecords(ctx, tx, req, site.id, host));
    params.anchor = KORVEL_TRY(ignition::anchorKid(ctx, tx, req.org));
    ignition::walked w = ignition::walk(rows, req, ask.kind, site.id, host);
    mac = KORVEL_TRY(ignition::settleMAC(w, req.name, ask.mac));
    window = KORVEL_TRY(ignition::settleWindow(ask.window, w));
    KORVEL_TRY(
        ignition::render(params, std::string(ignition::kPlaceholderCode), req.image, window));
    KORVEL_TRY(ignition::recordWindow(ctx, tx, req, site.id, window, mac, host));
    partners = std::move(w.partners);
    host_peers = std::move(w.host_peers);
    if (ask.pub) {
      const OrgID& org = tx.Org();
      KORVEL_TRY(declareSiteRelay(ctx, tx, org, req.name, *ask.pub));
    }
    return Ok();
  }));

  // 9-13: after the commit; a failure here leaves the record in place.
  RecreateFacts facts =
      KORVEL_TRY(recreateFacts(c, ctx, req.org, ask.kind, req.name, params.site, partners));
  facts.lan_cidrs = std::move(site.lan_cidrs);
  facts.host_peers = std::move(host_peers);
  MintCodeResp code = KORVEL_TRY(ignition::mintInfraCode(c, ctx, req, ask.actor, params.site));
  std::string doc = KORVEL_TRY(ignition::render(params, code.code, req.image, window));
  if (Status st = edge::ignition::Check(doc); !st)
    return Fail(
        Error::Join({NewError("core: the rendered Ignition fails its own allowlist"), st.error()}));
  params.image.clear();
  return EdgeIgnitionResp{.ignition = std::move(doc),
                          .expires_at = code.expires_at,
                          .window = window,
                          .params = std::move(params),
                          .public_ = ask.pub ? ask.pub->String() : "",
                          .mac = std::move(mac),
                          .host = std::move(host),
                          .facts = std::move(facts),
                          .site_node = std::move(ask.listing)};
}

}  // namespace korvel::core
