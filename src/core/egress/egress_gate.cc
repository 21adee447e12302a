/*
 * Decides whether an egress row may go active and keeps watching that answer afterwards. The gate
 * walks the row's anchor sites and their active gateways, compares a fresh render with each
 * gateway's last reported health, and ends with either one exit address per site or a single
 * refusal that lists every problem. The check-in path stores the address a gateway was seen from,
 * which the gate later reads from the device row. The findings pass compares those stored
 * addresses with the exits recorded on active rows.
 */
#include "core/egress/egress_gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "base/egress_status.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/device/site_prefixes.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/org/settings.h"
#include "core/render/device_render.h"
#include "core/render/snapshot.h"
#include "core/service/audit.h"
#include "core/service/clientip.h"
#include "core/service/errors.h"
#include "protocol/documents.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/egress.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace egress_gate {

// Checked in this order, so a gateway that has reported nothing is told about its cert doc first.
constexpr std::array<std::string_view, 3> kHeldKinds{"cert", "config", "nft"};

// A device without a site matches no anchor. The latch isn't tested here, because the gate has to
// report unlatched gateways while the findings skip them.
bool activeGatewayAt(const db::Device& d, std::string_view site) {
  return d.kind == DeviceKind::kGateway && d.status == DeviceStatus::kActive && d.site_id &&
         *d.site_id == site;
}

// A health text that doesn't decode counts as an empty health.
protocol::Health decodeHealth(const db::Device& d) {
  protocol::Health h;
  if (d.health.text.empty() || !json::Unmarshal(d.health.text, &h)) return protocol::Health{};
  return h;
}

std::map<std::string, std::string> slugsByID(const std::vector<db::Site>& sites) {
  std::map<std::string, std::string> out;
  for (const db::Site& s : sites) out[s.id] = s.slug;
  return out;
}

// An id with no site gives an empty slug, so messages about a vanished site still print, with a
// blank where its name would be.
std::string slugOf(const std::map<std::string, std::string>& slugs, const std::string& id) {
  auto it = slugs.find(id);
  return it == slugs.end() ? std::string() : it->second;
}

// Only a view: the bytes must outlive it, so the one use parses them at once while the row is
// alive.
std::string_view text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace egress_gate

namespace egt = egress_gate;

// The second loop assigns over the first: with denied egress_both 1 and egress egress_both 7 the
// result is 7. The prefix filter applies to denied counters only, so bytes_out is kept and a
// denied lan_drop isn't.
std::map<std::string, uint64_t> egressCounters(const protocol::Health& health) {
  std::map<std::string, uint64_t> out;
  if (!health.gateway) return out;
  for (const auto& [name, n] : health.gateway->denied)
    if (name.starts_with("egress_")) out[name] = n;
  for (const auto& [name, n] : health.gateway->egress) out[name] = n;
  return out;
}

// Checks run from the certificate to the documents and stop at the first reason, so a caller sees
// a single thing to wait for. An error return means the question couldn't be answered, which is
// different from a non-empty reason.
Result<std::string> gatewayHoldsRow(Core& c, const Context& ctx, store::Tx& tx,
                                    const db::Device& gateway, const protocol::Health& health,
                                    const DeviceRender& render) {
  Snapshot snap;
  const OrgID org = KORVEL_TRY(ids::Known<OrgID>("org id", gateway.org_id));
  const DeviceID device = KORVEL_TRY(ids::Known<DeviceID>("device id", gateway.id));
  KORVEL_TRY(render.Render(c, ctx, org, device, gateway.caps, snap));
  std::map<std::string, std::string> fps;
  for (const Rendered& r : snap.Docs) fps[Text(r.Kind)] = protocol::ContentFP(r.Content);

  // This comes before the document loop, so a snapshot without a certificate gets this reason and
  // not "control serves it no cert doc".
  if (!snap.Cert || egressStale(ctx, tx, snap.Cert->pem, gateway))
    return std::string(
        "its cert doesn't carry the site's live egress prefixes yet: wait for its next check-in");
  for (std::string_view kind : egt::kHeldKinds) {
    auto fp = fps.find(std::string(kind));
    if (fp == fps.end()) return fmt::format("control serves it no {} doc", kind);
    std::optional<protocol::LastApply> got = health.Applied(kind);
    // The fingerprint must equal that of the content rendered just now: a successful report of an
    // older document doesn't count. "unchanged" counts because the gateway already had that
    // content.
    if (!got || got->fp != fp->second || (got->result != "applied" && got->result != "unchanged"))
      return fmt::format(
          "it hasn't reported its current {} doc applied: wait for its next check-in", kind);
  }
  return std::string();
}

// Errors travel inside the answer, so each fallible call is tested by hand and leaves through
// fail. A row without anchor sites skips the loop and passes with nothing judged.
EgressGateAnswer egressGate(Core& c, const Context& ctx, store::Tx& tx, const db::EgressRow& row,
                            const DeviceRender& render) {
  EgressGateAnswer out;
  // Replaces the whole answer, so gateways judged before a database or render error don't appear
  // beside it.
  auto fail = [&](Error e) {
    out = EgressGateAnswer{};
    out.Err = Fail(std::move(e));
    return std::move(out);
  };
  auto settings = Settings(ctx, tx);
  if (!settings) return fail(settings.error());
  // Read once, so all gateways of one run are measured against the same instant.
  auto now = db::EgressClockNow(ctx, tx);
  if (!now) return fail(now.error());
  const std::chrono::seconds window{SettingInt(*settings, "checkin_interval_s", 900) +
                                    SettingInt(*settings, "checkin_jitter_s", 90)};
  auto devices = db::ListDevices(ctx, tx, tx.Org());
  if (!devices) return fail(devices.error());
  auto sites = db::ListSites(ctx, tx, tx.OrgText());
  if (!sites) return fail(sites.error());
  const auto slugs = egt::slugsByID(*sites);

  std::vector<std::string> problems;
  for (const std::string& anchor : row.anchor_sites) {
    const std::string slug = egt::slugOf(slugs, anchor);
    // Counts latched gateways whether ready or not. A site whose latched gateways all fail is
    // described by their own problems and not also called unlatched.
    int latched = 0;
    std::vector<std::string> addrs;
    for (const db::Device& d : *devices) {
      if (!egt::activeGatewayAt(d, anchor)) continue;
      EgressGatewayState st{.name = d.name, .site = slug};
      // An unlatched gateway blocks activation even when the rest of the site is ready. It leaves
      // the loop before being counted, so a site with only such gateways reports this problem and
      // "has no latched gateway" as well.
      if (!d.edge_live_since) {
        st.why =
            "active but not latched (not yet forwarding-ready): it would join the routes "
            "unchecked later; let it latch, or remove it";
        problems.push_back(fmt::format("{} ({}): {}", d.name, slug, st.why));
        out.States.push_back(std::move(st));
        continue;
      }
      protocol::Health health = egt::decodeHealth(d);
      st.counters = egressCounters(health);
      if (d.seen_from) st.seen_from = d.seen_from->String();
      if (d.seen_from_at) st.seen_at = FormatRFC3339(*d.seen_from_at);
      auto reason = gatewayHoldsRow(c, ctx, tx, d, health, render);
      if (!reason) return fail(reason.error());
      st.why = std::move(*reason);
      // Where it was seen from matters only once it holds the row; a stale certificate hides a
      // missing or old sighting. An age equal to the window still passes.
      if (st.why.empty()) {
        if (!d.seen_from || !d.seen_from_at || *now - *d.seen_from_at > window)
          st.why = fmt::format("not seen within {}", FormatDuration(window));
        else if (!KnownSourceAddr(*d.seen_from))
          st.why = fmt::format(
              "seen only from {}, not an address egress can use (no proxy hop, IPv6 or "
              "link-local)",
              st.seen_from);
      }
      st.ready = st.why.empty();
      if (st.ready) {
        // Addresses are compared in text form and kept once each, so two gateways behind one WAN
        // leave a single entry. Only ready gateways contribute.
        if (std::find(addrs.begin(), addrs.end(), st.seen_from) == addrs.end())
          addrs.push_back(st.seen_from);
      } else {
        problems.push_back(fmt::format("{} ({}): {}", d.name, slug, st.why));
      }
      ++latched;
      out.States.push_back(std::move(st));
    }
    if (latched == 0) {
      problems.push_back(fmt::format("site {} has no latched gateway", slug));
    } else if (addrs.size() > 1) {
      // Sorted as text to keep the message stable whatever the device order: an address ending in
      // .10 comes before one ending in .7.
      std::sort(addrs.begin(), addrs.end());
      problems.push_back(fmt::format(
          "site {}'s gateways are seen from {} addresses ({}): a failover would change the "
          "address the vendor sees; put them behind one WAN",
          slug, addrs.size(), fmt::join(addrs, ", ")));
    } else if (addrs.size() == 1) {
      out.Exits[anchor] = addrs.front();
    }
  }
  // A site that passed has already stored its exit, so the map is emptied to keep a partial set
  // from being recorded. The judged States stay for display.
  if (!problems.empty()) {
    out.Exits.clear();
    out.Err =
        Fail(Refusef("egress {} can't go active yet: {}", row.name, fmt::join(problems, "; ")));
  }
  return out;
}

// The address is written before the early returns, so a check-in from an unchanged address, or by
// an unlatched gateway, is recorded too. The device row has to predate that write, or the
// comparison would find no move.
Status RecordGatewaySeenFrom(const Context& ctx, store::Tx& tx, IPAddr addr,
                             const db::Device& gateway) {
  // Both sides are unmapped before comparing, so a switch between the IPv4 and the IPv4-mapped
  // form of one address isn't a move.
  addr = addr.Unmap();
  KORVEL_TRY(
      db::RecordSeenFrom(ctx, tx, {.org_id = tx.Org(), .id = gateway.id, .seen_from = addr}));
  if (!gateway.edge_live_since || !gateway.site_id) return Ok();
  if (gateway.seen_from && gateway.seen_from->Unmap() == addr) return Ok();
  bool anchored = KORVEL_TRY(
      db::EgressActiveAnchoredAt(ctx, tx, {.org_id = tx.OrgID, .site_id = *gateway.site_id}));
  if (!anchored) return Ok();
  KORVEL_TRY(Bump(ctx, tx));
  return Ok();
}

// Each anchor of an active row gets either one unrecorded finding or a comparison of its latched
// gateways with the recorded exit. A site where none matches gets a down finding after those of
// its held gateways.
Result<std::vector<Finding>> egressFindings(const Context& ctx, store::Tx& tx) {
  std::vector<Finding> out;
  if (KORVEL_TRY(isV0Imported(ctx, tx))) return out;
  auto rows = KORVEL_TRY(db::ListEgressRows(ctx, tx, tx.OrgText()));
  auto devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
  const auto slugs = egt::slugsByID(KORVEL_TRY(db::ListSites(ctx, tx, tx.OrgText())));
  for (const db::EgressRow& r : rows) {
    if (r.status != EgressStatus::kActive) continue;
    const ExitAddrs exits = parseExitAddrs(egt::text(r.exit_addrs));
    for (const std::string& anchor : r.anchor_sites) {
      const std::string slug = egt::slugOf(slugs, anchor);
      auto exit = exits.find(anchor);
      if (exit == exits.end()) {
        out.push_back({.code = "egress_exit_unrecorded",
                       .severity = "problem",
                       .detail = fmt::format("egress {} is active with no recorded exit address "
                                             "for site {}: it routes nothing there",
                                             r.name, slug),
                       .next = fmt::format("korvel egress activate --name {} (re-gates the pair "
                                           "and records the address)",
                                           r.name)});
        // Without a recorded exit there is nothing to compare with, so the member and site checks
        // are skipped for this anchor.
        continue;
      }
      int matching = 0;
      for (const db::Device& d : devices) {
        if (!egt::activeGatewayAt(d, anchor) || !d.edge_live_since) continue;
        // A latched gateway that was never seen gives an empty text, which matches no recorded
        // address, and is reported as held with "" in the detail.
        std::string seen = d.seen_from ? d.seen_from->String() : std::string();
        if (seen == exit->second) {
          ++matching;
          continue;
        }
        out.push_back(
            {.code = "egress_member_held",
             .severity = "problem",
             .detail = fmt::format(
                 "gateway {} at site {} is seen from {}, egress {} exits from {}: it is held out "
                 "of the row's routes until they match (a failover through it would change the "
                 "address the vendor sees)",
                 d.name, slug, Quote(seen), r.name, exit->second),
             .next = fmt::format("put it behind the site's WAN or remove it; after a planned move "
                                 "of the whole pair, korvel egress activate --name {} re-gates",
                                 r.name),
             .Subject = fmt::format("egress {} gateway {}", r.name, d.id)});
      }
      if (matching == 0)
        out.push_back({.code = "egress_site_down",
                       .severity = "problem",
                       .detail = fmt::format("egress {}: no latched gateway at site {} is seen "
                                             "from its exit {}: the row routes nothing there",
                                             r.name, slug, exit->second),
                       .next = "bring a member of the pair back on the site's WAN; after a "
                               "planned move of the whole pair, korvel egress activate --name " +
                               r.name + " re-gates"});
    }
  }
  return out;
}

Result<std::vector<Finding>> EgressFindings(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<Finding> out;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out = KORVEL_TRY(egressFindings(ctx, tx));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace korvel::core
