// The pki query file: the control side's reads and moves of an org's overlay
// CAs, the certificates the signer issued (control changes only their state)
// and the certificate blocklist, plus one count over the signer's audit. Each
// statement is one typed function, written at build time from its text in
// store/db/pki_sql.h; nothing else is kept, so thread-safety is the executor's.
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
#include "store/conn.h"
#include "store/db/models_pki.h"
#include "store/db/params.h"

namespace korvel::store::db {

// --- CAs ----------------------------------------------------------------------

struct InsertCAParams {
  std::string id;
  OrgID org_id;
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

struct SetCAStateParams {
  OrgID org_id;
  std::string id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SetCAStateParams, (), (org_id, id, state))

struct CountLiveCertsByCAParams {
  OrgID org_id;
  std::string ca_id;
};
BOOST_DESCRIBE_STRUCT(CountLiveCertsByCAParams, (), (org_id, ca_id))

// --- certificates -------------------------------------------------------------

struct SetCertStateParams {
  OrgID org_id;
  std::string fp;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SetCertStateParams, (), (org_id, fp, state))

// fp: the certificate to keep.
struct SupersedeOtherCertsParams {
  OrgID org_id;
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
  OrgID org_id;
  std::string fp;
  std::string reason;
  Time cert_not_after{};
};
BOOST_DESCRIBE_STRUCT(InsertBlocklistParams, (), (org_id, fp, reason, cert_not_after))

// CAs.
Status InsertCA(const Context& ctx, DBTX& db, const InsertCAParams& args);

Result<std::vector<Ca>> ListCAs(const Context& ctx, DBTX& db, const std::string& args);

Result<Ca> GetActiveCA(const Context& ctx, DBTX& db, const OrgID& args);

Result<Ca> GetCAByID(const Context& ctx, DBTX& db, const OrgAndId& args);

Status SetCAState(const Context& ctx, DBTX& db, const SetCAStateParams& args);

Result<int64_t> CountLiveCertsByCA(const Context& ctx, DBTX& db,
                                   const CountLiveCertsByCAParams& args);

// Certificates.
Result<IssuedCert> GetCertByFP(const Context& ctx, DBTX& db, const OrgAndFp& args);

Result<IssuedCert> GetLatestCertForDevice(const Context& ctx, DBTX& db,
                                          const OrgAndMaybeDevice& args);

Result<std::vector<IssuedCert>> ListDeviceCerts(const Context& ctx, DBTX& db,
                                                const OrgNamedDevice& args);

Status SetCertState(const Context& ctx, DBTX& db, const SetCertStateParams& args);

Status SupersedeOtherCerts(const Context& ctx, DBTX& db, const SupersedeOtherCertsParams& args);

// An edge host holds no overlay certificate and is left out; a device
// without a staged or live certificate reads the epoch for both times.
Result<std::vector<CertWatchRowsRow>> CertWatchRows(const Context& ctx, DBTX& db,
                                                    const std::string& args);

Result<std::vector<CountSignerRefusalsRow>> CountSignerRefusals(
    const Context& ctx, DBTX& db, const CountSignerRefusalsParams& args);

// Blocklist.
// The first reason and expiry stay.
Status InsertBlocklist(const Context& ctx, DBTX& db, const InsertBlocklistParams& args);

// Only "tags-removed" gives way to a later reason; the expiry never changes.
Status InsertBlocklistOverTagsRemoved(const Context& ctx, DBTX& db,
                                      const InsertBlocklistParams& args);

Result<bool> IsBlocklisted(const Context& ctx, DBTX& db, const OrgAndFp& args);

Result<std::string> BlocklistReason(const Context& ctx, DBTX& db, const OrgAndFp& args);

Result<std::vector<std::string>> ListBlocklist(const Context& ctx, DBTX& db,
                                               const std::string& args);

}  // namespace korvel::store::db
