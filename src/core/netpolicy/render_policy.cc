/*
 * Turns stored policy rows into the render's inputs: firewall rules, zones and port profiles
 * through policyInputs, grants through decodeGrant. CheckRenderInputs decodes selectors, profiles
 * and grants in one snapshot and throws the results away, so that a row that can't be decoded is
 * reported by its id or name. A change to what is decoded or skipped belongs in both places, or
 * the check and the render will disagree.
 */
#include "core/netpolicy/render_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/gotext.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/grants.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;
namespace rdz = render::dadaze;

namespace render_policy {

// An absent selector becomes empty text. The view points into raw, which must outlive it.
std::string_view rawText(const std::optional<json::RawJson>& raw) {
  return raw ? std::string_view(raw->text) : std::string_view();
}

// Machines of these kinds render no overlay configuration.
bool rendersConfig(const db::Device& d) {
  return d.status == DeviceStatus::kActive && d.kind != DeviceKind::kEdgeHost &&
         d.kind != DeviceKind::kSplash;
}

// prefix goes in front of an error's text: "core: " from policyInputs, nothing from
// CheckRenderInputs. The first port list that doesn't decode ends the load.
Result<rdz::PortCatalog> profiles(const Context& ctx, store::Tx& tx, std::string_view org_id,
                                  std::string_view prefix) {
  rdz::PortCatalog out;
  auto rows = KORVEL_TRY(db::ListProfiles(ctx, tx, std::optional<std::string>(org_id)));
  for (const db::ListProfilesRow& row : rows) {
    rdz::CatalogEntry entry;
    if (Status st = decodeInput(row.ports.text, &entry.ports); !st)
      return Fail(Error::Prefix(fmt::format("{}profile {} ports", prefix, row.name), st.error()));
    // With two rows of one name the later one stays, so the order of the list decides.
    out.insert_or_assign(row.name, std::move(entry));
  }
  return out;
}

}  // namespace render_policy

namespace rp = render_policy;

// Gives a number where the whole text is one, else the text: "443" and "+443" become 443, "-1"
// becomes -1, while "80-90" and "" stay text.
rdz::PortValue portValue(std::string_view text) {
  if (text == "any" || text == "profiles") return rdz::PortValue(std::string(text));
  // One optional sign, then base-10 digits only (as a port text is written).
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                               [](char ch) { return ch >= '0' && ch <= '9'; });
  if (number) {
    // from_chars reads a leading "-" but no "+".
    std::string_view src = text.front() == '+' ? digits : text;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(src.data(), src.data() + src.size(), n);
    // A number too large for int64_t, such as 9223372036854775808, is digits all through but fails
    // here and stays text.
    if (ec == std::errc() && end == src.data() + src.size()) return rdz::PortValue(n);
  }
  return rdz::PortValue(std::string(text));
}

Result<grantDecoded> decodeGrant(const db::Grant& g) {
  grantDecoded out;
  // Puts the grant's id and the column's name before the error; the first column that fails ends
  // decodeGrant.
  auto column = [&](std::string_view name, Status st) -> Status {
    if (st) return Ok();
    return Fail(Error::Prefix(fmt::format("grant {} {}", g.id, name), st.error()));
  };
  KORVEL_TRY(column("resources", decodeInput(g.resources.text, &out.Resources)));
  KORVEL_TRY(column("ports", decodeInput(g.ports.text, &out.Ports)));
  KORVEL_TRY(column("endpoints", decodeInput(g.endpoints.text, &out.Endpoints)));
  KORVEL_TRY(column("granted_names", decodeInput(g.granted_names.text, &out.Granted)));
  return out;
}

// Adds to in.Rules and in.Catalog but starts in.Zones anew, so calling it twice on one in would
// double the rules. An error can leave in partly filled.
Status policyInputs(const Context& ctx, store::Tx& tx, const OrgID& org_id, rdz::Org& in) {
  auto rules = KORVEL_TRY(db::ListFirewallRules(ctx, tx, std::string(org_id)));
  for (const db::FirewallRule& r : rules) {
    // Skipped before decoding, so a bad selector on such a rule fails nothing; CheckRenderInputs
    // skips the same rules.
    if (r.direction != "inbound") continue;
    auto sel = DecodeSelector(rp::rawText(r.to_selector));
    if (!sel)
      return Fail(
          Error::Prefix(fmt::format("core: firewall rule {} to_selector", r.id), sel.error()));
    rdz::Rule rule{.ID = r.id,
                   .Port = portValue(r.ports),
                   .Proto = r.proto,
                   .FromCA = r.from_ca,
                   .FromGroups = r.from_groups,
                   .ToGroups = std::move(sel->groups),
                   .ToDevices = std::move(sel->devices),
                   .ToKinds = std::move(sel->kinds),
                   .Source = r.source};
    if (r.to_zone) rule.ToZones = {*r.to_zone};
    in.Rules.push_back(std::move(rule));
  }

  auto zones = KORVEL_TRY(db::ListNetZones(ctx, tx, std::string(org_id)));
  in.Zones = {};
  for (const db::NetZone& z : zones)
    in.Zones[z.name] = rdz::Zone{.TakesProfiles = z.takes_profiles,
                                 .Ping = z.ping,
                                 .TechsOnly = z.techs_only,
                                 .Shareable = z.shareable};

  rdz::PortCatalog catalog = KORVEL_TRY(rp::profiles(ctx, tx, org_id, "core: "));
  // Stored profiles replace entries of the same name that in already had.
  for (auto& [name, entry] : catalog) in.Catalog.insert_or_assign(name, std::move(entry));
  return Ok();
}

Status CheckRenderInputs(Core& c, const Context& ctx, const OrgID& org_id) {
  return c.DB->Snapshot(ctx, org_id, [&](store::Tx& tx) -> Status {
    auto devices = KORVEL_TRY(db::ListDevices(ctx, tx, org_id));
    // Without a machine to configure, the stored inputs aren't looked at, broken or not.
    if (std::none_of(devices.begin(), devices.end(), rp::rendersConfig)) return Ok();
    db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, org_id));

    auto rules = KORVEL_TRY(db::ListFirewallRules(ctx, tx, std::string(org_id)));
    for (const db::FirewallRule& r : rules) {
      if (r.direction != "inbound") continue;
      if (auto sel = DecodeSelector(rp::rawText(r.to_selector)); !sel)
        return Fail(Error::Prefix(fmt::format("firewall rule {} to_selector", r.id), sel.error()));
    }
    KORVEL_TRY(rp::profiles(ctx, tx, org_id, ""));

    // Grants are decoded only for orgs on this profile and with a configured registry; the others
    // end here with their selectors and profiles checked.
    if (org.render_profile != "korvel" || !c.Registry->Configured()) return Ok();
    auto grants =
        KORVEL_TRY(db::ListLiveGrants(ctx, tx, {.org_id = org_id, .not_after = Clock(c)}));
    for (const db::Grant& g : grants) KORVEL_TRY(decodeGrant(g));
    return Ok();
  });
}

}  // namespace korvel::core
