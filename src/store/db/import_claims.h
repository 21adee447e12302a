// The signer's reads and writes for taking in a predecessor org: its import
// keys (signer_import_keys, instance scope), the instance-wide claims of CA
// keys (signer_ca_claims, no row security) and the fingerprint test of the
// certificates it records. Run under the signer role. Each statement is one
// constant descriptor, run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/db/import_key_state_codec.h"
#include "store/db/statement.h"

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
  std::string used_org;
};
BOOST_DESCRIBE_STRUCT(SignerUseImportKeyParams, (), (ref, used_org))

struct SignerUseOpenImportKeyParams {
  std::string ref;
  std::string handle;
  std::string used_org;
};
BOOST_DESCRIBE_STRUCT(SignerUseOpenImportKeyParams, (), (ref, handle, used_org))

struct SignerInsertCAClaimParams {
  Bytes public_;
  std::string org_id;
};
BOOST_DESCRIBE_STRUCT(SignerInsertCAClaimParams, (), (public_, org_id))

// Import keys.
inline constexpr Exec<std::string> SignerSupersedeImportKeys{
    R"sql(-- name: SignerSupersedeImportKeys :exec
UPDATE signer_import_keys SET state = 'superseded'
WHERE handle = $1 AND state = 'open'
)sql"};

// State and expiry come from the table's defaults.
inline constexpr One<Time, SignerInsertImportKeyParams> SignerInsertImportKey{
    R"sql(-- name: SignerInsertImportKey :one
INSERT INTO signer_import_keys (ref, handle, public, sealed)
VALUES ($1, $2, $3, $4)
RETURNING created_at
)sql"};

// Locks the row: two imports with one key are serialised here.
inline constexpr One<SignerImportKey, std::string> SignerLockImportKey{
    R"sql(-- name: SignerLockImportKey :one
SELECT ref, handle, public, sealed, state, used_org, expires_at, created_at, updated_at
FROM signer_import_keys
WHERE ref = $1
FOR UPDATE
)sql"};

inline constexpr Exec<SignerUseImportKeyParams> SignerUseImportKey{
    R"sql(-- name: SignerUseImportKey :exec
UPDATE signer_import_keys SET state = 'used', used_org = $2
WHERE ref = $1
)sql"};

// Only while the key is still open for that handle.
inline constexpr ExecRows<SignerUseOpenImportKeyParams> SignerUseOpenImportKey{
    R"sql(-- name: SignerUseOpenImportKey :execrows
UPDATE signer_import_keys SET state = 'used', used_org = $3
WHERE ref = $1 AND handle = $2 AND state = 'open'
)sql"};

// CA claims: every org's, whatever the scope.
inline constexpr One<std::string, Bytes> SignerCAClaimOrg{R"sql(-- name: SignerCAClaimOrg :one
SELECT org_id FROM signer_ca_claims WHERE public = $1
)sql"};

inline constexpr Exec<SignerInsertCAClaimParams> SignerInsertCAClaim{
    R"sql(-- name: SignerInsertCAClaim :exec
INSERT INTO signer_ca_claims (public, org_id) VALUES ($1, $2)
)sql"};

// Certificates: the rows with the fingerprint that the scope shows.
inline constexpr One<int64_t, std::string> SignerCountCertsByFp{
    R"sql(-- name: SignerCountCertsByFp :one
SELECT count(*) FROM issued_certs WHERE fp = $1
)sql"};

}  // namespace korvel::store::db
