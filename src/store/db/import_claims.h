// The signer's reads and writes for taking in a predecessor org: its import
// keys (signer_import_keys, instance scope), the instance-wide claims of CA
// keys (signer_ca_claims, no row security) and the fingerprint test of the
// certificates it records. Run under the signer role. Each statement is one
// typed function, written at build time from its text in import_claims_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/import_key_state.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct SignerImportKey {
  std::string ref;
  std::string handle;
  Bytes public_;
  Bytes sealed;
  ImportKeyState state{};
  std::optional<std::string> used_org;
  Time expires_at{};
  Time created_at{};
  Time updated_at{};
  bool operator==(const SignerImportKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerImportKey, (),
                      (ref, handle, public_, sealed, state, used_org, expires_at, created_at,
                       updated_at))

struct SignerInsertImportKeyParams {
  std::string ref;
  std::string handle;
  Bytes public_;
  Bytes sealed;
};
BOOST_DESCRIBE_STRUCT(SignerInsertImportKeyParams, (), (ref, handle, public_, sealed))

struct SignerUseImportKeyParams {
  std::string ref;
  OrgID used_org;
};
BOOST_DESCRIBE_STRUCT(SignerUseImportKeyParams, (), (ref, used_org))

struct SignerUseOpenImportKeyParams {
  std::string ref;
  std::string handle;
  OrgID used_org;
};
BOOST_DESCRIBE_STRUCT(SignerUseOpenImportKeyParams, (), (ref, handle, used_org))

struct SignerInsertCAClaimParams {
  Bytes public_;
  OrgID org_id;
};
BOOST_DESCRIBE_STRUCT(SignerInsertCAClaimParams, (), (public_, org_id))

// Import keys.
Status SignerSupersedeImportKeys(const Context& ctx, DBTX& db, const std::string& args);

// State and expiry come from the table's defaults.
Result<Time> SignerInsertImportKey(const Context& ctx, DBTX& db,
                                   const SignerInsertImportKeyParams& args);

// Locks the row: two imports with one key are serialised here.
Result<SignerImportKey> SignerLockImportKey(const Context& ctx, DBTX& db, const std::string& args);

Status SignerUseImportKey(const Context& ctx, DBTX& db, const SignerUseImportKeyParams& args);

// Only while the key is still open for that handle.
Result<int64_t> SignerUseOpenImportKey(const Context& ctx, DBTX& db,
                                       const SignerUseOpenImportKeyParams& args);

// CA claims: every org's, whatever the scope.
Result<std::string> SignerCAClaimOrg(const Context& ctx, DBTX& db, const Bytes& args);

Status SignerInsertCAClaim(const Context& ctx, DBTX& db, const SignerInsertCAClaimParams& args);

// Certificates: the rows with the fingerprint that the scope shows.
Result<int64_t> SignerCountCertsByFp(const Context& ctx, DBTX& db, const std::string& args);

}  // namespace korvel::store::db
