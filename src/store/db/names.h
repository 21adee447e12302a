// The names query file: an org's published DNS names, its DNS zone, the TLS
// certificates ordered for its devices and the devices' signing requests. Every
// "now" is the database's transaction time. Each statement is one typed
// function, written at build time from its text in store/db/names_sql.h;
// nothing else is kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_net.h"
#include "store/db/params.h"

namespace korvel::store::db {

// --- zone and names -----------------------------------------------------------

struct UpsertZoneParams {
  OrgID org_id;
  std::string zone;
  std::string delegation_state;
};
BOOST_DESCRIBE_STRUCT(UpsertZoneParams, (), (org_id, zone, delegation_state))

struct SetZoneACMEParams {
  OrgID org_id;
  std::optional<std::string> acme_account;
  std::optional<std::string> acme_account_url;
};
BOOST_DESCRIBE_STRUCT(SetZoneACMEParams, (), (org_id, acme_account, acme_account_url))

struct SetNameSameTargetParams {
  OrgID org_id;
  std::string label;
  std::string target;
  std::string state;
  int64_t published_gen = 0;
  std::string publish_state;
};
BOOST_DESCRIBE_STRUCT(SetNameSameTargetParams, (),
                      (org_id, label, target, state, published_gen, publish_state))

struct SetNamePublishedParams {
  OrgID org_id;
  std::string label;
  std::string publish_state;
  std::optional<std::string> published_value;
};
BOOST_DESCRIBE_STRUCT(SetNamePublishedParams, (), (org_id, label, publish_state, published_value))

// --- TLS certificates and requests ----------------------------------------------

struct InsertTLSBundleParams {
  OrgID org_id;
  std::string device_id;
  std::string zone;
  std::string label;
  std::string fp;
  std::string cert_pem;
  Time not_after{};
  std::string spki_sha256;
  std::string order_url;
  bool renewal = false;
};
BOOST_DESCRIBE_STRUCT(InsertTLSBundleParams, (),
                      (org_id, device_id, zone, label, fp, cert_pem, not_after, spki_sha256,
                       order_url, renewal))

struct CountNewTLSBundlesParams {
  OrgID org_id;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(CountNewTLSBundlesParams, (), (org_id, created_at))

// last_seen: absent yields no rows.
struct TLSCertsExpiringParams {
  OrgID org_id;
  Time not_after{};
  std::optional<Time> last_seen;
};
BOOST_DESCRIBE_STRUCT(TLSCertsExpiringParams, (), (org_id, not_after, last_seen))

struct TLSCertsExpiringRow {
  std::string device_id;
  std::string name;
  std::string zone;
  std::string label;
  Time not_after{};
  bool operator==(const TLSCertsExpiringRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(TLSCertsExpiringRow, (), (device_id, name, zone, label, not_after))

struct UpsertTLSCSRParams {
  OrgID org_id;
  std::string device_id;
  std::string zone;
  Bytes csr;
  std::string spki_sha256;
};
BOOST_DESCRIBE_STRUCT(UpsertTLSCSRParams, (), (org_id, device_id, zone, csr, spki_sha256))

// Zone and names.
Result<Zone> GetZone(const Context& ctx, DBTX& db, const OrgID& args);

// An existing zone row keeps its name, DS record and ACME columns.
Status UpsertZone(const Context& ctx, DBTX& db, const UpsertZoneParams& args);

Status SetZoneACME(const Context& ctx, DBTX& db, const SetZoneACMEParams& args);

Result<Name> GetName(const Context& ctx, DBTX& db, const OrgAndLabel& args);

// A label that belongs to another target is left untouched (count 0).
Result<int64_t> SetNameSameTarget(const Context& ctx, DBTX& db,
                                  const SetNameSameTargetParams& args);

Status SetNamePublished(const Context& ctx, DBTX& db, const SetNamePublishedParams& args);

Result<int64_t> DeleteName(const Context& ctx, DBTX& db, const OrgAndLabel& args);

// TLS certificates and requests.
Status InsertTLSBundle(const Context& ctx, DBTX& db, const InsertTLSBundleParams& args);

Status DeleteTLSBundle(const Context& ctx, DBTX& db, const OrgAndFp& args);

Status DeleteDeviceTLSBundles(const Context& ctx, DBTX& db, const OrgAndDevice& args);

Result<std::vector<TlsBundle>> ListLiveDeviceTLSBundles(const Context& ctx, DBTX& db,
                                                        const OrgAndDevice& args);

// Per zone the unexpired row with the latest not_after, then created_at.
Result<std::vector<TlsBundle>> LatestDeviceTLSBundles(const Context& ctx, DBTX& db,
                                                      const OrgAndDevice& args);

// Expired rows count too, so the caller sees that a renewal is due.
Result<std::vector<TlsBundle>> LatestTLSBundles(const Context& ctx, DBTX& db, const OrgID& args);

Result<std::vector<std::string>> TLSBundleCerts(const Context& ctx, DBTX& db, const OrgID& args);

Result<int64_t> CountNewTLSBundles(const Context& ctx, DBTX& db,
                                   const CountNewTLSBundlesParams& args);

// Only the newest certificate per device and zone is judged; a device never
// seen, or an absent last-seen bound, never qualifies.
Result<std::vector<TLSCertsExpiringRow>> TLSCertsExpiring(const Context& ctx, DBTX& db,
                                                          const TLSCertsExpiringParams& args);

Status UpsertTLSCSR(const Context& ctx, DBTX& db, const UpsertTLSCSRParams& args);

Result<std::vector<TlsCsr>> ListDeviceTLSCSRs(const Context& ctx, DBTX& db,
                                              const OrgAndDevice& args);

Result<std::vector<TlsCsr>> ListTLSCSRs(const Context& ctx, DBTX& db, const OrgID& args);

Status DeleteDeviceTLSCSRs(const Context& ctx, DBTX& db, const OrgAndDevice& args);

}  // namespace korvel::store::db
