#include "core/egress/egress.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/membership.h"
#include "core/netpolicy/policy.h"
#include "core/org/orgs.h"
#include "core/service/errors.h"
#include "policy/egress/rules.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/egress.h"
#include "store/db/orgs.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::EgressScope);
KORVEL_JSON_LOCAL(korvel::core::EgressScopeReq);

namespace korvel::core {

namespace db = store::db;
namespace pe = policy::egress;

namespace egress {

// A move: the status it moves to, the statuses it is allowed from and the
// text when the row is elsewhere.
struct move {
  EgressStatus to;
  std::vector<EgressStatus> from;
  std::string_view elsewhere;
};

// The move to the status a request names; none for declared (no move goes
// there) or a text that is no status.
std::optional<move> moveTo(std::string_view target) {
  Result<EgressStatus> to = ParseEnum<EgressStatus>(target);
  if (!to) return std::nullopt;
  switch (*to) {
    case EgressStatus::kArming:
      return move{*to, {EgressStatus::kDeclared}, "only a declared row is armed"};
    case EgressStatus::kActive:
      return move{*to, {EgressStatus::kArming, EgressStatus::kActive}, "arm it first (egress arm)"};
    case EgressStatus::kRetired:
      return move{*to,
                  {EgressStatus::kDeclared, EgressStatus::kArming, EgressStatus::kActive},
                  "it is already retired"};
    case EgressStatus::kDeclared:
      break;
  }
  return std::nullopt;
}

// The detail of "egress.declare": lists not given are null.
struct declareDetail {
  std::optional<std::vector<std::string>> cidrs;
  std::string catalog_ref;
  std::vector<std::string> anchor_sites;
  EgressScopeReq scope;
};
BOOST_DESCRIBE_STRUCT(declareDetail, (), (cidrs, catalog_ref, anchor_sites, scope))
KORVEL_JSON_LOCAL(korvel::core::egress::declareDetail);

Result<db::EgressRow> findRow(std::vector<db::EgressRow>& rows, std::string_view name) {
  for (db::EgressRow& r : rows)
    if (r.name == name) return std::move(r);
  return Fail(kErrNotFound);
}

Error scopeUnreadable(std::string_view name, const Error& e) {
  return Refusef("egress {}'s scope doesn't read ({}): set it again (egress scope set)", name,
                 e.text());
}

bool names(const EgressScope& s) {
  return !s.ips.empty() || !s.groups.empty() || !s.devices.empty();
}

constexpr std::string_view kRefusedPrefix = "refused by policy: ";

}  // namespace egress

namespace egr = egress;

Status egressAnchorsServed(const Context& ctx, store::Tx& tx,
                           const std::vector<std::string>& anchors) {
  if (anchors.empty()) return Fail(Refusef("no anchor sites given"));
  auto devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
  for (const std::string& a : anchors) {
    bool served = std::any_of(devices.begin(), devices.end(), [&](const db::Device& d) {
      return d.kind == DeviceKind::kGateway && d.status == DeviceStatus::kActive && d.site_id &&
             *d.site_id == a;
    });
    if (!served) return Fail(Refusef("anchor site {} has no active gateway yet", a));
  }
  return Ok();
}

Status DeclareEgress(Core& c, const Context& ctx, const DeclareEgressReq& req) {
  if (!pe::SlugOK(req.Name))
    return Fail(Refusef("egress name {} isn't a lowercase slug", Quote(req.Name)));
  if (req.CIDRs.empty() == req.CatalogRef.empty())
    return Fail(Refusef("give exactly one of --cidrs or --catalog_ref"));
  if (req.AnchorSites.empty())
    return Fail(
        Refusef("no anchor sites given: name the site whose gateways the traffic leaves through"));

  egr::declareDetail detail{
      .catalog_ref = req.CatalogRef, .anchor_sites = req.AnchorSites, .scope = req.Scope};
  if (!req.CIDRs.empty()) detail.cidrs = req.CIDRs;
  return policyTx(
      c, ctx, req.Org, req.Actor, "egress.declare", req.Name, detail, [&](store::Tx& tx) -> Status {
        KORVEL_TRY(lockEgress(ctx, tx));
        const db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
        if (!org.v4_prefix)
          return Fail(Refusef("egress needs the org's overlay IPv4 range, and this org has none"));
        std::vector<db::EgressRow> rows = KORVEL_TRY(db::ListEgressRows(ctx, tx, tx.OrgText()));
        for (const db::EgressRow& r : rows)
          if (r.name == req.Name && EgressLive(r.status))
            return Fail(Refusef("egress {} is {}: deactivate it before declaring it again", r.name,
                                r.status));

        const pe::Catalog catalog = KORVEL_TRY(egressCatalog(ctx, tx));
        std::vector<std::string> cidrs = req.CIDRs;
        if (!req.CatalogRef.empty()) {
          auto resolved = pe::ResolveRowCIDRs(catalog, req.Name, req.CatalogRef, {});
          if (!resolved) return Fail(Refusef("{}", resolved.error().text()));
          cidrs = std::move(*resolved);
        }
        KORVEL_TRY(checkEgressCIDRs(c, ctx, tx, cidrs, rows, org, req.Name));

        std::vector<std::string> anchors;
        for (const std::string& ref : req.AnchorSites) {
          db::Site s = KORVEL_TRY(siteByRef(ctx, tx, ref));
          if (std::find(anchors.begin(), anchors.end(), s.id) == anchors.end())
            anchors.push_back(s.id);
        }
        if (anchors.size() >= 2 && !req.AnyOf)
          return Fail(Refusef(
              "{} anchor sites mean {} public IPs the vendor must all allow: pass --any_of to "
              "mean it",
              anchors.size(), anchors.size()));

        EgressScope scope = KORVEL_TRY(
            buildEgressScope(ctx, tx, req.Scope.groups, req.Scope.devices, req.Scope.org_wide));
        KORVEL_TRY(RequireListed(ctx, tx, "egress.declare", scope.groups));
        KORVEL_TRY(SwitchOffTechs(ctx, tx, scope.groups));

        db::DeclareEgressRowParams p{.org_id = tx.OrgID,
                                     .name = req.Name,
                                     .anchor_sites = std::move(anchors),
                                     .device_scope = {json::Marshal(scope)}};
        if (!req.CatalogRef.empty()) {
          p.catalog_ref = req.CatalogRef;
        } else {
          std::vector<IPPrefix> parsed;
          for (const std::string& t : cidrs)
            if (auto q = IPPrefix::Parse(pe::detail::TrimSpace(t))) parsed.push_back(*q);
          p.cidrs = std::move(parsed);
        }
        int64_t n = KORVEL_TRY(db::DeclareEgressRow(ctx, tx, p));
        if (n == 0)
          return Fail(Error::Wrap(
              kErrConflict,
              fmt::format("egress {} went live meanwhile: deactivate it before declaring it again",
                          req.Name)));
        return Ok();
      });
}

Status SetEgressStatus(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                       std::string_view target, std::string_view actor,
                       const DeviceRender& render) {
  std::optional<egr::move> mv = egr::moveTo(target);
  if (!mv) return Fail(Refusef("status {}", Quote(target)));
  const std::string verb = fmt::format("egress.{}", target);
  const OrgID oid = KORVEL_TRY(storeOrg(org));
  return policyTx(c, ctx, oid, actor, verb, name, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(lockEgress(ctx, tx));
    std::vector<db::EgressRow> rows = KORVEL_TRY(db::ListEgressRows(ctx, tx, tx.OrgText()));
    db::EgressRow row = KORVEL_TRY(egr::findRow(rows, name));
    if (std::find(mv->from.begin(), mv->from.end(), row.status) == mv->from.end())
      return Fail(Refusef("egress {} is {}: {}", row.name, row.status, mv->elsewhere));
    if (mv->to == EgressStatus::kArming) KORVEL_TRY(egressAnchorsServed(ctx, tx, row.anchor_sites));

    ExitAddrs exits;
    if (EgressLive(mv->to)) {
      const bool v0 = KORVEL_TRY(isV0Imported(ctx, tx));
      auto scope = ParseEgressScope(row.device_scope.text);
      if (!scope) return Fail(egr::scopeUnreadable(row.name, scope.error()));
      if (!v0 && !egr::names(*scope) && !scope->org_wide)
        return Fail(Refusef("egress {} names no devices: set its scope (egress scope set) first",
                            row.name));
      if (mv->to == EgressStatus::kActive && !v0) {
        EgressGateAnswer gate = egressGate(c, ctx, tx, row, render);
        KORVEL_TRY(std::move(gate.Err));
        exits = std::move(gate.Exits);
      }
    }
    std::vector<std::string> allowed_from;
    for (EgressStatus s : mv->from) allowed_from.push_back(Text(s));
    int64_t n = KORVEL_TRY(db::SetEgressStatusGuarded(ctx, tx,
                                                      {.org_id = tx.OrgID,
                                                       .name = row.name,
                                                       .status = Text(mv->to),
                                                       .exit_addrs = {json::Marshal(exits)},
                                                       .allowed_from = std::move(allowed_from)}));
    if (n == 0)
      return Fail(Error::Wrap(kErrConflict, fmt::format("egress {} changed meanwhile", row.name)));
    return Ok();
  });
}

Status SetEgressScope(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                      std::string_view actor, const std::vector<std::string>& tags,
                      const std::vector<std::string>& devices, bool org_wide) {
  EgressScopeReq detail{.groups = tags, .devices = devices, .org_wide = org_wide};
  const OrgID oid = KORVEL_TRY(storeOrg(org));
  return policyTx(c, ctx, oid, actor, "egress.scope", name, detail, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(lockEgress(ctx, tx));
    std::vector<db::EgressRow> rows = KORVEL_TRY(db::ListEgressRows(ctx, tx, tx.OrgText()));
    db::EgressRow row = KORVEL_TRY(egr::findRow(rows, name));
    if (row.status == EgressStatus::kRetired)
      return Fail(Refusef("egress {} is retired: declare it again", row.name));
    if (EgressLive(row.status) && KORVEL_TRY(isV0Imported(ctx, tx)))
      return Fail(Refusef(
          "egress {} is {} in a v0-imported org: its scope would change what the bridged devices "
          "get now; that waits for the native egress render (deactivate and declare it again "
          "meanwhile)",
          row.name, row.status));
    EgressScope scope = KORVEL_TRY(buildEgressScope(ctx, tx, tags, devices, org_wide));
    KORVEL_TRY(RequireListed(ctx, tx, "egress.scope", scope.groups));
    KORVEL_TRY(SwitchOffTechs(ctx, tx, scope.groups));
    int64_t n = KORVEL_TRY(db::SetEgressScopeGuarded(ctx, tx,
                                                     {.org_id = tx.OrgID,
                                                      .name = row.name,
                                                      .device_scope = {json::Marshal(scope)},
                                                      .status = Text(row.status)}));
    if (n == 0)
      return Fail(Error::Wrap(kErrConflict, fmt::format("egress {} changed meanwhile", row.name)));
    return Ok();
  });
}

Result<EgressView> ShowEgress(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                              const DeviceRender& render) {
  EgressView v;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    v = EgressView{};
    std::vector<db::EgressRow> rows = KORVEL_TRY(db::ListEgressRows(ctx, tx, tx.OrgText()));
    db::EgressRow row = KORVEL_TRY(egr::findRow(rows, name));
    const pe::Catalog catalog = KORVEL_TRY(egressCatalog(ctx, tx));
    auto scope = ParseEgressScope(row.device_scope.text);
    if (!scope) return Fail(egr::scopeUnreadable(row.name, scope.error()));

    v.name = row.name;
    v.status = row.status;
    v.scope = *scope;
    if (row.catalog_ref) {
      v.catalog_ref = *row.catalog_ref;
      if (auto r = pe::ResolveRowCIDRs(catalog, row.name, *row.catalog_ref, {})) v.cidrs = *r;
    } else if (row.cidrs) {
      for (const IPPrefix& p : *row.cidrs) v.cidrs.push_back(p.String());
    }

    const std::set<std::string> anchors(row.anchor_sites.begin(), row.anchor_sites.end());
    const std::vector<db::Site> sites = KORVEL_TRY(db::ListSites(ctx, tx, tx.OrgText()));
    for (const db::Site& s : sites)
      if (anchors.contains(s.id)) v.anchor_sites.push_back(s.slug);

    for (const db::Device& d : KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()))) {
      if (d.status != DeviceStatus::kActive) continue;
      if (d.kind == DeviceKind::kGateway && d.site_id && anchors.contains(*d.site_id))
        v.gateways.push_back(d.name);
      if ((d.kind == DeviceKind::kEndpoint || d.kind == DeviceKind::kMobile) &&
          EgressScopeCovers(v.scope, d))
        ++v.scoped_devices;
    }

    if (KORVEL_TRY(isV0Imported(ctx, tx))) {
      v.gate_note = "ungated: a v0-imported org keeps v0's attestation until its flip";
      return Ok();
    }
    if (!EgressLive(row.status)) return Ok();
    EgressGateAnswer gate = egressGate(c, ctx, tx, row, render);
    if (!gate.Err) {
      if (!Is(gate.Err.error(), kErrRefused)) return Fail(gate.Err.error());
      if (row.status == EgressStatus::kArming) {
        std::string text = gate.Err.error().text();
        if (text.starts_with(egr::kRefusedPrefix)) text.erase(0, egr::kRefusedPrefix.size());
        v.gate_refusal = std::move(text);
      }
    }
    v.gate = std::move(gate.States);
    if (row.status == EgressStatus::kActive) {
      const ExitAddrs exits = parseExitAddrs(std::string_view(
          reinterpret_cast<const char*>(row.exit_addrs.data()), row.exit_addrs.size()));
      for (const db::Site& s : sites)
        if (auto e = exits.find(s.id); e != exits.end()) v.exit_addrs[s.slug] = e->second;
      for (EgressGatewayState& g : v.gate) {
        auto e = v.exit_addrs.find(g.site);
        g.held = e == v.exit_addrs.end() || g.seen_from != e->second;
      }
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return v;
}

}  // namespace korvel::core
