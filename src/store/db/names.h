// The names query file: an org's published DNS names, its DNS zone, the TLS
// certificates ordered for its devices and the devices' signing requests.
// Every "now" is the database's transaction time. Each method runs one
// fixed statement on the executor; no state besides it, so thread-safety is
// the executor's.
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
#include "store/db/models_net.h"
#include "store/db/query_base.h"

namespace korvel::store::db {

// --- zone and names -----------------------------------------------------------

struct UpsertZoneParams {
  std::string org_id;
  std::string zone;
  std::string delegation_state;
};
BOOST_DESCRIBE_STRUCT(UpsertZoneParams, (), (org_id, zone, delegation_state))

struct SetZoneACMEParams {
  std::string org_id;
  std::optional<std::string> acme_account;
  std::optional<std::string> acme_account_url;
};
BOOST_DESCRIBE_STRUCT(SetZoneACMEParams, (), (org_id, acme_account, acme_account_url))

struct GetNameParams {
  std::string org_id;
  std::string label;
};
BOOST_DESCRIBE_STRUCT(GetNameParams, (), (org_id, label))

struct SetNameSameTargetParams {
  std::string org_id;
  std::string label;
  std::string target;
  std::string state;
  int64_t published_gen = 0;
  std::string publish_state;
};
BOOST_DESCRIBE_STRUCT(SetNameSameTargetParams, (),
                      (org_id, label, target, state, published_gen, publish_state))

struct SetNamePublishedParams {
  std::string org_id;
  std::string label;
  std::string publish_state;
  std::optional<std::string> published_value;
};
BOOST_DESCRIBE_STRUCT(SetNamePublishedParams, (), (org_id, label, publish_state, published_value))

struct DeleteNameParams {
  std::string org_id;
  std::string label;
};
BOOST_DESCRIBE_STRUCT(DeleteNameParams, (), (org_id, label))

// --- TLS certificates and requests ----------------------------------------------

struct InsertTLSBundleParams {
  std::string org_id;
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

struct DeleteTLSBundleParams {
  std::string org_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(DeleteTLSBundleParams, (), (org_id, fp))

struct DeleteDeviceTLSBundlesParams {
  std::string org_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(DeleteDeviceTLSBundlesParams, (), (org_id, device_id))

struct ListLiveDeviceTLSBundlesParams {
  std::string org_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(ListLiveDeviceTLSBundlesParams, (), (org_id, device_id))

struct LatestDeviceTLSBundlesParams {
  std::string org_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(LatestDeviceTLSBundlesParams, (), (org_id, device_id))

struct CountNewTLSBundlesParams {
  std::string org_id;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(CountNewTLSBundlesParams, (), (org_id, created_at))

// last_seen: absent yields no rows.
struct TLSCertsExpiringParams {
  std::string org_id;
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
  std::string org_id;
  std::string device_id;
  std::string zone;
  Bytes csr;
  std::string spki_sha256;
};
BOOST_DESCRIBE_STRUCT(UpsertTLSCSRParams, (), (org_id, device_id, zone, csr, spki_sha256))

struct ListDeviceTLSCSRsParams {
  std::string org_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(ListDeviceTLSCSRsParams, (), (org_id, device_id))

struct DeleteDeviceTLSCSRsParams {
  std::string org_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(DeleteDeviceTLSCSRsParams, (), (org_id, device_id))

class NamesQueries : protected virtual QueryBase {
 public:
  // Zone and names.
  Result<Zone> GetZone(const Context& ctx, const std::string& org_id);
  Status UpsertZone(const Context& ctx, const UpsertZoneParams& arg);
  Status SetZoneACME(const Context& ctx, const SetZoneACMEParams& arg);
  Result<Name> GetName(const Context& ctx, const GetNameParams& arg);
  Result<int64_t> SetNameSameTarget(const Context& ctx, const SetNameSameTargetParams& arg);
  Status SetNamePublished(const Context& ctx, const SetNamePublishedParams& arg);
  Result<int64_t> DeleteName(const Context& ctx, const DeleteNameParams& arg);

  // TLS certificates and requests.
  Status InsertTLSBundle(const Context& ctx, const InsertTLSBundleParams& arg);
  Status DeleteTLSBundle(const Context& ctx, const DeleteTLSBundleParams& arg);
  Status DeleteDeviceTLSBundles(const Context& ctx, const DeleteDeviceTLSBundlesParams& arg);
  Result<std::vector<TlsBundle>> ListLiveDeviceTLSBundles(
      const Context& ctx, const ListLiveDeviceTLSBundlesParams& arg);
  Result<std::vector<TlsBundle>> LatestDeviceTLSBundles(const Context& ctx,
                                                        const LatestDeviceTLSBundlesParams& arg);
  Result<std::vector<TlsBundle>> LatestTLSBundles(const Context& ctx, const std::string& org_id);
  Result<std::vector<std::string>> TLSBundleCerts(const Context& ctx, const std::string& org_id);
  Result<int64_t> CountNewTLSBundles(const Context& ctx, const CountNewTLSBundlesParams& arg);
  Result<std::vector<TLSCertsExpiringRow>> TLSCertsExpiring(const Context& ctx,
                                                            const TLSCertsExpiringParams& arg);
  Status UpsertTLSCSR(const Context& ctx, const UpsertTLSCSRParams& arg);
  Result<std::vector<TlsCsr>> ListDeviceTLSCSRs(const Context& ctx,
                                                const ListDeviceTLSCSRsParams& arg);
  Result<std::vector<TlsCsr>> ListTLSCSRs(const Context& ctx, const std::string& org_id);
  Status DeleteDeviceTLSCSRs(const Context& ctx, const DeleteDeviceTLSCSRsParams& arg);

  // Every statement of this file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
