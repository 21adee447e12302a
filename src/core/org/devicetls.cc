/*
 * Lists a device's live TLS bundles in one transaction, then takes them one at a time: revoke at
 * the ACME authority, then delete and audit in a further transaction. Errors are gathered instead
 * of ending the loop, so one bad bundle doesn't stop the others. A single error is enough to skip
 * the closing sweep by device, and a repeated call starts from the bundles still stored.
 */
#include "core/org/devicetls.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "store/db/names.h"
#include "store/db/purge.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct RevokeDetail {
  std::string fp;
  std::string zone;
  bool key_compromise = false;
};
BOOST_DESCRIBE_STRUCT(RevokeDetail, (), (fp, zone, key_compromise))

}  // namespace

Status RetireDeviceTLS(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                       bool key_compromise) {
  const std::string& device_id = device.Text();
  std::vector<db::PurgeBundle> bundles;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    bundles = KORVEL_TRY(db::ListLiveDeviceBundles(
        ctx, tx, {.org_id = org, .device_id = device_id, .now = Clock(c)}));
    return Ok();
  }));
  std::vector<Error> failed;
  for (const db::PurgeBundle& b : bundles) {
    const ports::TLSRevocation* acme = c.Integrations->ACME();
    if (!acme) {
      failed.push_back(Error::New(
          fmt::format("cert {}: ACME isn't configured here, so it can't be revoked", b.fp)));
      continue;
    }
    // Revoking comes before the delete because it needs the stored cert_pem: a bundle whose
    // revocation fails must stay so that a later call can try it again.
    if (Status st = acme->RevokeTLS(ctx, org, b.cert_pem, key_compromise); !st) {
      failed.push_back(Error::Prefix(fmt::format("cert {}", b.fp), st.error()));
      continue;
    }
    // The delete and its audit entry share one transaction per bundle, so a later bundle's failure
    // doesn't undo the record of this one.
    Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::DeleteTLSBundle(ctx, tx, {.org_id = org, .fp = b.fp}));
      Audit(ctx, tx, "system:tls", "device.tls.revoke", device_id,
            RevokeDetail{.fp = b.fp, .zone = b.zone, .key_compromise = key_compromise});
      return Ok();
    });
    if (!st) failed.push_back(Error::Prefix(fmt::format("cert {}", b.fp), st.error()));
  }
  // The sweep below deletes by device alone, so going on after an error would also drop bundles
  // that were never revoked. A device without live bundles gets past this and is still swept.
  if (!failed.empty()) return Fail(Error::Join(std::move(failed)));
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::DeleteDeviceTLSCSRs(ctx, tx, {.org_id = org, .device_id = device_id}));
    return db::DeleteDeviceTLSBundles(ctx, tx, {.org_id = org, .device_id = device_id});
  });
}

}  // namespace korvel::core
