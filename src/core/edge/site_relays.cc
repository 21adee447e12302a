/*
 * Turns the address text given for a site relay into a checked address and port, stores it as a
 * pending or bound row, and judges an org's relay set from the bound rows. setSiteRelayPublic runs
 * ValidRelayPublic itself, while declareSiteRelay takes an address that has already been through
 * it; both then refuse edge host addresses before they write. Rows hold the text made by
 * RelayAddrPort::String(), so one address has one spelling. relayFindings reads the bound rows
 * back through siteRelays and matches them and the hosted placements to devices by id.
 */
#include "core/edge/site_relays.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/gotext.h"
#include "base/random.h"
#include "core/core.h"
#include "core/edge/placement.h"
#include "core/ports/edge_plane.h"
#include "core/service/errors.h"
#include "store/db/edge.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace site_relays {

// The zone is kept as a flag because RelayAddrPort has no place for one. ValidRelayPublic needs it
// to refuse such text as not public instead of as malformed.
struct parsed {
  RelayAddrPort ap;
  bool zoned = false;
};

// "ip:port" or "[v6]:port" (a zone allowed inside the brackets, so that it
// is judged rather than misread); brackets go with IPv6 and only with it.
std::optional<parsed> parseAddrPort(std::string_view s) {
  // Splitting at the last colon leaves an IPv6 host's own colons in the host: "[2001:db8::7]:4242"
  // gives "[2001:db8::7]" and "4242". Without brackets "2001:db8::7:4242" splits as well, and is
  // turned down by the Is6 comparison below.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  bool bracketed = host.starts_with('[');
  if (bracketed) {
    if (host.size() < 2 || !host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  if (port.empty()) return std::nullopt;
  // from_chars accepts no sign for an unsigned value and stops at the first non-digit, so "-1"
  // fails in ec and "42x" fails the end check. 65536 converts without error, hence the separate
  // range check.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  parsed out;
  // The zone is cut off before the address is parsed: "[fe80::1%eth0]:4242" goes on as fe80::1
  // with zoned set. An empty zone, or one outside brackets, is malformed.
  if (size_t pct = host.find('%'); pct != std::string_view::npos) {
    if (!bracketed || pct + 1 == host.size()) return std::nullopt;
    out.zoned = true;
    host = host.substr(0, pct);
  }
  auto addr = IPAddr::Parse(host);
  if (!addr || addr->Is6() != bracketed) return std::nullopt;
  out.ap = {.addr = addr->Unmap(), .port = static_cast<uint16_t>(value)};
  return out;
}

bool shared(const IPAddr& a) { return a.Is4() && a.As4()[0] == 100 && (a.As4()[1] & 0xC0) == 64; }

bool broadcast(const IPAddr& a) { return a.Is4() && a == IPAddr::V4({255, 255, 255, 255}); }

// Applied to the write alone; setSiteRelayPublic returns its refusals without this prefix.
Status wrapWrite(Status st) {
  if (!st) return Fail(Error::Prefix("core: a site relay's public address", st.error()));
  return st;
}

}  // namespace site_relays

std::string RelayAddrPort::String() const {
  if (addr.Is4()) return fmt::format("{}:{}", addr.String(), port);
  return fmt::format("[{}]:{}", addr.String(), port);
}

Result<RelayAddrPort> ValidRelayPublic(std::string_view text) {
  using namespace site_relays;
  std::optional<parsed> p = parseAddrPort(text);
  if (!p) {
    return Fail(Refusef(
        "a site relay's public address is ip:port (e.g. 203.0.113.7:4242 or [2001:db8::7]:4242): "
        "{}",
        Quote(text)));
  }
  const IPAddr& a = p->ap.addr;
  bool global = !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() &&
                !a.IsLinkLocalUnicast() && !broadcast(a);
  if (p->ap.port == 0 || !global || a.IsPrivate() || shared(a) || p->zoned) {
    return Fail(Refusef(
        "{} isn't a public address and port: peers and control's probe reach a site relay from "
        "outside",
        text));
  }
  return p->ap;
}

Status notAnEdgeHost(const Context& ctx, store::Tx& tx, const RelayAddrPort& addr) {
  if (KORVEL_TRY(db::IsEdgeHostAddr(ctx, tx, addr.addr)))
    return Fail(Refusef("{} is one of Korvel's edge hosts, not a site's address", addr.String()));
  return Ok();
}

Result<std::map<std::string, SiteRelay>> siteRelays(const Context& ctx, store::Tx& tx,
                                                    const OrgID& org_id) {
  std::map<std::string, SiteRelay> out;
  for (db::SiteRelayRow& r : KORVEL_TRY(db::ListSiteRelays(ctx, tx, org_id))) {
    // The key is copied first because an assignment evaluates its right side before its left:
    // r.device_id would already be moved from when the subscript used it.
    std::string device = r.device_id;
    out[device] = SiteRelay{.ID = std::move(r.id),
                            .DeviceID = std::move(r.device_id),
                            .PublicAddr = std::move(r.public_addr),
                            .ProbeOKSince = r.probe_ok_since,
                            .ProbePasses = r.probe_passes,
                            .ProbeFails = r.probe_fails};
  }
  return out;
}

Status declareSiteRelay(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                        std::string_view name, const RelayAddrPort& addr) {
  // The check comes before the delete, so a refused address leaves an earlier declaration of the
  // name in place.
  KORVEL_TRY(notAnEdgeHost(ctx, tx, addr));
  KORVEL_TRY(db::DeletePendingSiteRelay(ctx, tx, {.org_id = org_id, .name = std::string(name)}));
  return db::InsertPendingSiteRelay(ctx, tx,
                                    {.id = NewID("srl"),
                                     .org_id = org_id,
                                     .name = std::string(name),
                                     .public_addr = addr.String()});
}

Status setSiteRelayPublic(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                          std::string_view text, const DeviceID& device_id) {
  using site_relays::wrapWrite;
  // Empty text has to be handled before parsing, since ValidRelayPublic refuses it as malformed.
  if (text.empty()) {
    return wrapWrite(db::DeleteSiteRelayOf(ctx, tx, {.org_id = org_id, .device_id = device_id}));
  }
  RelayAddrPort addr = KORVEL_TRY(ValidRelayPublic(text));
  KORVEL_TRY(notAnEdgeHost(ctx, tx, addr));
  return wrapWrite(db::UpsertSiteRelayAddr(ctx, tx,
                                           {.id = NewID("srl"),
                                            .org_id = org_id,
                                            .device_id = device_id,
                                            .public_addr = addr.String()}));
}

// One pass over the devices writes the findings about single relays and counts the usable ones;
// the redundancy findings are then judged from the two counts.
Result<std::vector<Finding>> relayFindings(Core& c, const Context& ctx, store::Tx& tx,
                                           const std::vector<db::Device>& devices) {
  const OrgID& org = tx.Org();
  auto placed = KORVEL_TRY(placedInstances(ctx, tx, org));
  auto relays = KORVEL_TRY(siteRelays(ctx, tx, org));
  std::vector<Finding> out;
  int hosted = 0, site = 0;
  for (const db::Device& d : devices) {
    if (d.status != DeviceStatus::kActive || d.kind != DeviceKind::kRelay) continue;
    auto p = placed.find(d.id);
    const PlacedInstance* pi = p == placed.end() ? nullptr : &p->second;
    auto r = relays.find(d.id);
    const SiteRelay* row = r == relays.end() ? nullptr : &r->second;
    // A hosted relay is live once its instance is, a site relay once its
    // device latched; with the probe on, only a passing one is usable.
    if (pi) {
      if (pi->LiveSince && (!c.EdgeProbe || pi->ProbeOKSince)) ++hosted;
      continue;
    }
    // Counting comes before the exit below, because with the probe off a live site relay still
    // counts although it gets no finding of its own.
    if (d.edge_live_since && (!c.EdgeProbe || (row && row->ProbeOKSince))) ++site;
    if (!c.EdgeProbe) continue;
    // The test is on the org's whole placement map, so a lighthouse placement is enough to stop
    // this finding. A relay whose row merely lacks the ok mark in such an org gets no finding; it
    // just isn't counted.
    if (row && placed.empty()) {
      out.push_back(
          {.code = "site_relay_unprobed",
           .severity = "warning",
           .detail = fmt::format(
               "site relay {} ({}) isn't probed: the org has no placed edge instance, and the "
               "probe cert is issued only to an org with one",
               d.name, d.id),
           .next = "check the org's lighthouse placements: korvel edge placements --org " +
                   tx.OrgText()});
    } else if (!row) {
      out.push_back(
          {.code = "site_relay_no_address",
           .severity = "warning",
           .detail = fmt::format(
               "site relay {} ({}) has no declared public address, so it is never published: "
               "control publishes a site relay only while its probe from outside passes "
               "(decision 394)",
               d.name, d.id),
           .next = "forward a UDP port on every WAN of its site to it, then: korvel device set "
                   "--device " +
                   d.id + " --public <ip:port>"});
    }
  }
  // Only a lone usable site relay is judged. With no hosted relay it stands alone, with one hosted
  // relay it makes a pair; two hosted relays, a second site relay or no site relay at all give
  // nothing here.
  if (site == 1 && hosted == 0) {
    out.push_back(
        {.code = "relay_redundancy",
         .severity = "info",
         .detail = "the org's only relay is one site relay: when it is down, devices that need a "
                   "relay have none",
         .next = "run both kinds of relay: the operator's hosted relay pair for uptime (a paid "
                 "option) and the site relay at the site for the fastest path (free: korvel edge "
                 "ignition --kind relay --public <ip:port>); or else add a second site relay"});
  } else if (site == 1 && hosted == 1) {
    out.push_back(
        {.code = "relay_redundancy",
         .severity = "info",
         .detail = "the org lists exactly two relays, one site relay and one hosted: the overlay "
                   "engine alternates between two relay entries half and half whatever their "
                   "distance, so half of the relayed flows miss the site relay",
         .next = "run the operator's hosted relay pair (a paid option) beside the site relay: the "
                 "pair makes three relay entries, which lets distance choose"});
  }
  return out;
}

}  // namespace korvel::core
