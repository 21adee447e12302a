/*
 * Joins an org's TLS key requests with its latest certificates, matched by device and zone, and
 * returns them beside the zone's own fields, all read in one org transaction.
 */
#include "core/docs/org_zone.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "core/core.h"
#include "core/service/errors.h"
#include "protocol/tls.h"
#include "store/db/names.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

Result<OrgZone> ReadOrgZone(Core& c, const Context& ctx, const OrgID& org) {
  OrgZone out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::Zone> zone = db::GetZone(ctx, tx, org);
    if (!zone) {
      // A missing row becomes a refusal that names the command to run; other store errors pass
      // through unchanged.
      if (Is(zone.error(), store::kErrNoRows))
        return Fail(core::Refusef("the org has no zone yet (korvel org register)"));
      return Fail(zone.error());
    }
    out.zone = std::move(zone->zone);
    out.delegation_state = std::move(zone->delegation_state);
    out.acme_account = std::move(zone->acme_account_url);
    std::vector<db::TlsCsr> csrs = KORVEL_TRY(db::ListTLSCSRs(ctx, tx, org));
    std::vector<db::TlsBundle> bundles = KORVEL_TRY(db::LatestTLSBundles(ctx, tx, org));
    // The keys are views into the strings of bundles and the values point at its elements, so
    // bundles must not change while newest is in use.
    std::map<std::pair<std::string_view, std::string_view>, const db::TlsBundle*> newest;
    for (const db::TlsBundle& b : bundles) newest[{b.device_id, b.zone}] = &b;
    out.certs.reserve(csrs.size());
    for (const db::TlsCsr& r : csrs) {
      OrgZoneCert cert{
          .device = r.device_id,
          .zone = r.zone,
          .names = {
              "*." + r.zone,
              fmt::format("{}.tls.{}", protocol::TLSLabel(org, r.device_id, r.zone), r.zone)}};
      if (auto it = newest.find({r.device_id, r.zone}); it != newest.end()) {
        const db::TlsBundle& b = *it->second;
        cert.fp = b.fp;
        cert.not_after = b.not_after;
        cert.order = b.order_url;
        // With a request for key B and a certificate for key A, fp and not_after describe A while
        // pending stays true.
        cert.pending = b.spki_sha256 != r.spki_sha256;
      }
      out.certs.push_back(std::move(cert));
    }
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
