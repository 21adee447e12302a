// The pki query file: the control side's reads and moves of an org's
// overlay CAs, the certificates the signer issued (control changes only
// their state) and the certificate blocklist, plus one count over the
// signer's audit. Each method runs one fixed statement on the executor; no
// state besides it, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "store/db/models_pki.h"
#include "store/db/query_base.h"

namespace korvel::store::db {

// --- CAs ----------------------------------------------------------------------

struct InsertCAParams {
  std::string id;
  std::string org_id;
  std::string ca_sha;
  std::vector<IPPrefix> networks;
  std::vector<IPPrefix> unsafe_networks;
  Time not_before{};
  Time not_after{};
  std::string pem;
  std::string state;
  std::string signer_key_ref;
};
BOOST_DESCRIBE_STRUCT(InsertCAParams, (),
                      (id, org_id, ca_sha, networks, unsafe_networks, not_before, not_after, pem,
                       state, signer_key_ref))

struct GetCAByIDParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetCAByIDParams, (), (org_id, id))

struct SetCAStateParams {
  std::string org_id;
  std::string id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SetCAStateParams, (), (org_id, id, state))

struct CountLiveCertsByCAParams {
  std::string org_id;
  std::string ca_id;
};
BOOST_DESCRIBE_STRUCT(CountLiveCertsByCAParams, (), (org_id, ca_id))

// --- certificates -------------------------------------------------------------

struct GetCertByFPParams {
  std::string org_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(GetCertByFPParams, (), (org_id, fp))

struct GetLatestCertForDeviceParams {
  std::string org_id;
  std::optional<std::string> device_id;
};
BOOST_DESCRIBE_STRUCT(GetLatestCertForDeviceParams, (), (org_id, device_id))

struct ListDeviceCertsParams {
  std::string org_id;
  std::optional<std::string> device_id;
};
BOOST_DESCRIBE_STRUCT(ListDeviceCertsParams, (), (org_id, device_id))

struct SetCertStateParams {
  std::string org_id;
  std::string fp;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SetCertStateParams, (), (org_id, fp, state))

// fp: the certificate to keep.
struct SupersedeOtherCertsParams {
  std::string org_id;
  std::optional<std::string> device_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(SupersedeOtherCertsParams, (), (org_id, device_id, fp))

// not_before/not_after: the Unix epoch when has_cert is false.
struct CertWatchRowsRow {
  std::string id;
  std::string kind;
  std::optional<Time> last_seen;
  bool has_cert = false;
  Time not_before{};
  Time not_after{};
  bool operator==(const CertWatchRowsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(CertWatchRowsRow, (), (id, kind, last_seen, has_cert, not_before, not_after))

struct CountSignerRefusalsParams {
  std::optional<std::string> org_id;
  Time ts{};
};
BOOST_DESCRIBE_STRUCT(CountSignerRefusalsParams, (), (org_id, ts))

struct CountSignerRefusalsRow {
  std::string op;
  std::string subject;
  int32_t n = 0;
  bool operator==(const CountSignerRefusalsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(CountSignerRefusalsRow, (), (op, subject, n))

// --- blocklist ----------------------------------------------------------------

struct InsertBlocklistParams {
  std::string org_id;
  std::string fp;
  std::string reason;
  Time cert_not_after{};
};
BOOST_DESCRIBE_STRUCT(InsertBlocklistParams, (), (org_id, fp, reason, cert_not_after))

struct InsertBlocklistOverTagsRemovedParams {
  std::string org_id;
  std::string fp;
  std::string reason;
  Time cert_not_after{};
};
BOOST_DESCRIBE_STRUCT(InsertBlocklistOverTagsRemovedParams, (),
                      (org_id, fp, reason, cert_not_after))

struct IsBlocklistedParams {
  std::string org_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(IsBlocklistedParams, (), (org_id, fp))

struct BlocklistReasonParams {
  std::string org_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(BlocklistReasonParams, (), (org_id, fp))

class PkiQueries : protected virtual QueryBase {
 public:
  // CAs.
  Status InsertCA(const Context& ctx, const InsertCAParams& arg);
  Result<std::vector<Ca>> ListCAs(const Context& ctx, const std::string& org_id);
  Result<Ca> GetActiveCA(const Context& ctx, const std::string& org_id);
  Result<Ca> GetCAByID(const Context& ctx, const GetCAByIDParams& arg);
  Status SetCAState(const Context& ctx, const SetCAStateParams& arg);
  Result<int64_t> CountLiveCertsByCA(const Context& ctx, const CountLiveCertsByCAParams& arg);

  // Certificates.
  Result<IssuedCert> GetCertByFP(const Context& ctx, const GetCertByFPParams& arg);
  Result<IssuedCert> GetLatestCertForDevice(const Context& ctx,
                                            const GetLatestCertForDeviceParams& arg);
  Result<std::vector<IssuedCert>> ListDeviceCerts(const Context& ctx,
                                                  const ListDeviceCertsParams& arg);
  Status SetCertState(const Context& ctx, const SetCertStateParams& arg);
  Status SupersedeOtherCerts(const Context& ctx, const SupersedeOtherCertsParams& arg);
  Result<std::vector<CertWatchRowsRow>> CertWatchRows(const Context& ctx,
                                                      const std::string& org_id);
  Result<std::vector<CountSignerRefusalsRow>> CountSignerRefusals(
      const Context& ctx, const CountSignerRefusalsParams& arg);

  // Blocklist.
  Status InsertBlocklist(const Context& ctx, const InsertBlocklistParams& arg);
  Status InsertBlocklistOverTagsRemoved(const Context& ctx,
                                        const InsertBlocklistOverTagsRemovedParams& arg);
  Result<bool> IsBlocklisted(const Context& ctx, const IsBlocklistedParams& arg);
  Result<std::string> BlocklistReason(const Context& ctx, const BlocklistReasonParams& arg);
  Result<std::vector<std::string>> ListBlocklist(const Context& ctx, const std::string& org_id);

  // Every statement of this file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
