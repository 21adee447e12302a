#include "importv0/importer.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>

#include "base/gotext.h"
#include "base/json.h"
#include "base/random.h"
#include "core/bundle/v0import.h"
#include "core/core.h"
#include "core/service/errors.h"
#include "signer/custody/key.h"
#include "signer/issue/records.h"
#include "signer/rpc/client.h"
#include "store/db/importv0.h"

namespace korvel::importv0 {

namespace db = store::db;

double fleetFloat(const Row& fleet, std::string_view key, double def) {
  auto it = fleet.find(std::string(key));
  if (it == fleet.end()) return def;
  std::string_view t = it->second.text;
  if (t.empty() || !(t[0] == '-' || (t[0] >= '0' && t[0] <= '9'))) return def;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return def;
  return v;
}

Status Importer::saveReport(const Context& ctx, std::string_view org, const Report& r) {
  return core_.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return db::ImportV0InsertReport(ctx, tx,
                                    {.org_id = tx.Org(),
                                     .run_id = NewID("run"),
                                     .mode = "import",
                                     .ok = r.ok,
                                     .report = {json::Marshal(r)}});
  });
}

Result<Report> Importer::Import(const Context& ctx, const Export& e, std::string_view handle,
                                const std::optional<IPPrefix>& v6, bool dry_run,
                                std::string actor) {
  if (handle.empty())
    return Fail(core::Refusef(
        "--org-handle is required (the handle is chosen per org; the v0 slug is never used by "
        "default)"));
  if (actor.empty()) actor = "system:import-v0";
  Plan p = KORVEL_TRY(MakePlan(e, clock_()));

  Report r{.mode = "import",
           .handle = std::string(handle),
           .slug = e.Org.slug,
           .export_sha = e.ManifestS,
           .counts = p.Counts,
           .skipped = p.Skipped,
           .problems = p.Problems,
           .blocklist = p.Blocklist};
  if (dry_run) {
    r.mode = "dry-run";
    r.ok = p.Problems.empty();
    return r;
  }
  if (!p.Problems.empty()) {
    r.mode = "refused";
    r.ok = false;
    return r;
  }

  core::ImportedOrgReq req{
      .Handle = std::string(handle),
      .V6Prefix = v6,
      .V4Prefix = p.CIDR,
      .Slug = e.Org.slug,
      .Settings = {{"renew_fraction", fleetFloat(e.Org.fleet, "renew_fraction", 0.5)},
                   {"dormant_after", "1440h"}},
      .Actor = actor};
  core::ImportedOrg org = KORVEL_TRY(core::CreateImportedOrg(core_, ctx, req));
  r.org = org.id;
  // The org's id as this instance made it.
  const OrgID org_id = KORVEL_TRY(ids::Known<OrgID>("org id", org.id));
  r.created = org.created;

  KORVEL_TRY(core_.DB->InOrg(ctx, org.id, [&](store::Tx& tx) -> Status {
    std::vector<std::string> slug = KORVEL_TRY(db::ImportV0OrgSlug(ctx, tx, org.id));
    if (slug.empty()) slug = KORVEL_TRY(db::ImportV0SettingSlug(ctx, tx, org.id));
    if (slug.empty())
      return Fail(
          core::Refusef("handle {} belongs to an org that isn't a v0 import", Quote(handle)));
    if (slug[0] != e.Org.slug)
      return Fail(core::Refusef("handle {} is the import of v0 org {}, not {}", Quote(handle),
                                Quote(slug[0]), Quote(e.Org.slug)));
    return Ok();
  }));

  std::optional<std::string> anchor;
  KORVEL_TRY(core_.DB->InOrg(ctx, org.id, [&](store::Tx& tx) -> Status {
    anchor = KORVEL_TRY(db::ImportV0AnchorKid(ctx, tx, org.id));
    return Ok();
  }));
  if (!core_.Signer) return Fail(core::NotBuilt("Signer"));
  if (!anchor) {
    signer::KeyResp made;
    KORVEL_TRY(
        core_.Signer->Call(ctx, "CreateAnchor", signer::CreateAnchorReq{.org = org_id}, &made));
    KORVEL_TRY(core_.DB->InOrg(ctx, org.id, [&](store::Tx& tx) -> Status {
      return db::ImportV0SetAnchor(ctx, tx, {.org_id = org_id, .kid = made.kid});
    }));
    r.changed["anchor"] = 1;
  }

  signer::ImportCAResp ca;
  KORVEL_TRY(core_.Signer->Call(ctx, "ImportCA",
                                signer::ImportCAReq{.org = org_id,
                                                    .import_ref = e.Manifest.import_key_ref,
                                                    .sealed = e.CAKey,
                                                    .ca_pem = e.CAPEM},
                                &ca));
  r.ca = CAReport{.ca_sha = ca.ca_sha, .key_ref = ca.key_ref, .existing = ca.existing};

  KORVEL_TRY(core_.DB->InOrg(ctx, org.id, [&](store::Tx& tx) -> Status {
    return writeRows(ctx, tx, e, p, r, actor, ca);
  }));

  signer::ImportCertsReq certs{.org = org_id};
  KORVEL_TRY(core_.DB->InOrg(ctx, org.id, [&](store::Tx& tx) -> Status {
    for (const PlannedDevice& d : p.Devices) {
      if (d.CertPEM.empty()) continue;
      std::vector<std::string> id =
          KORVEL_TRY(db::ImportV0DeviceAt(ctx, tx, {.org_id = org_id, .v4_addr = d.IP}));
      if (id.empty())
        return Fail(fmt::format("device {}: no native device recorded", d.IP.String()));
      certs.certs.push_back(
          {.device = id[0], .pem = d.CertPEM, .state = std::string(CertState(d))});
    }
    return Ok();
  }));
  signer::ImportCertsResp got;
  KORVEL_TRY(core_.Signer->Call(ctx, "ImportCerts", certs, &got));
  r.changed["certs"] = int64_t(got.imported.size());
  r.certs = CertsReport{.imported = int64_t(got.imported.size()),
                        .existing = int64_t(got.existing.size()),
                        .refused = got.refused};
  for (const auto& [dev, why] : got.refused)
    r.problems.push_back(
        fmt::format("device {}: the signer refused its staged cert: {}", dev, why));
  std::sort(r.problems.begin(), r.problems.end());
  r.ok = r.problems.empty();
  KORVEL_TRY(saveReport(ctx, org.id, r));
  return r;
}

}  // namespace korvel::importv0
