// The signer's own statements for probe and bridge tech certificates: the org's
// infrastructure prefix, its probe address lease and placed edge instances, the
// hourly probe count and the probe certificate row, and the predecessor record
// and per-technician mint rows of a bridged org. Run under the signer role in
// the org's scope. Each statement is one typed function, written at build time
// from its text in tech_certs_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/v0_state.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"
#include "store/db/signer.h"

namespace korvel::store::db {

struct SignerProbeCountParams {
  OrgID org_id;
  Time since{};
};
BOOST_DESCRIBE_STRUCT(SignerProbeCountParams, (), (org_id, since))

// bridge_tech_issuer: the org's bridge-tech rule as JSON, or none.
struct SignerV0OrgRow {
  std::string slug;
  V0State state{};
  std::optional<json::RawJson> bridge_tech_issuer;
  bool operator==(const SignerV0OrgRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerV0OrgRow, (), (slug, state, bridge_tech_issuer))

struct SignerBridgeMintCountParams {
  OrgID org_id;
  std::string issuer;
  std::string subject;
};
BOOST_DESCRIBE_STRUCT(SignerBridgeMintCountParams, (), (org_id, issuer, subject))

struct SignerInsertBridgeMintParams {
  OrgID org_id;
  std::string issuer;
  std::string subject;
  std::string upn;
  std::string cert_fp;
  Bytes host_pub;
  Time not_after{};
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(SignerInsertBridgeMintParams, (),
                      (org_id, issuer, subject, upn, cert_fp, host_pub, not_after, request_id))

// Probe certificates.
Result<IPPrefix> SignerInfraPrefix(const Context& ctx, DBTX& db, const OrgID& args);

Result<bool> SignerAddrLeased(const Context& ctx, DBTX& db, const OrgAndAddr& args);

Result<bool> SignerHasPlacedEdge(const Context& ctx, DBTX& db, const OrgID& args);

Result<int64_t> SignerProbeCertsSince(const Context& ctx, DBTX& db,
                                      const SignerProbeCountParams& args);

// Unlike SignerInsertCert, a row with the same fingerprint fails the insert.
Status SignerInsertProbeCert(const Context& ctx, DBTX& db, const SignerInsertCertParams& args);

// Bridge tech certificates.
Result<SignerV0OrgRow> SignerV0Org(const Context& ctx, DBTX& db, const OrgID& args);

// Counted by the database clock.
Result<int64_t> SignerBridgeMintsLast24h(const Context& ctx, DBTX& db,
                                         const SignerBridgeMintCountParams& args);

Status SignerInsertBridgeMint(const Context& ctx, DBTX& db,
                              const SignerInsertBridgeMintParams& args);

}  // namespace korvel::store::db
