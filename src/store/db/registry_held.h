// The core's registry queries that the shared query files lack: the held
// copy's inserts that skip a row already stored (concurrent syncs store
// each entry once), and the org and zone registration states. Constant
// descriptors run with Do() of store/db/statement.h.
#pragma once

#include <string>

#include "store/db/registry.h"
#include "store/db/statement.h"

namespace korvel::store::db {

inline constexpr Exec<InsertRegistryStatementParams> InsertRegistryStatementIfAbsent{
    R"sql(-- name: InsertRegistryStatementIfAbsent :exec
INSERT INTO registry_statements (hash, org_id, type, oseq, oprev, body, sigs)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr Exec<InsertRegistryEntryParams> InsertRegistryEntryIfAbsent{
    R"sql(-- name: InsertRegistryEntryIfAbsent :exec
INSERT INTO registry_entries (gseq, gprev, statement_hash, ts, envelope, allocator_sig)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT DO NOTHING
)sql"};

// Only an org still unregistered moves; any other state stays.
inline constexpr ExecRows<std::string> SetOrgRegistryPending{
    R"sql(-- name: SetOrgRegistryPending :execrows
UPDATE orgs SET registry_state = 'pending', updated_at = now()
WHERE id = $1 AND registry_state = 'unregistered'
)sql"};

inline constexpr ExecRows<std::string> SetOrgRegistered{R"sql(-- name: SetOrgRegistered :execrows
UPDATE orgs SET registry_state = 'registered', updated_at = now()
WHERE id = $1
)sql"};

inline constexpr ExecRows<std::string> SetPendingZonesRegistered{
    R"sql(-- name: SetPendingZonesRegistered :execrows
UPDATE zones SET delegation_state = 'registered'
WHERE org_id = $1 AND delegation_state = 'pending'
)sql"};

struct KeepSignedStatementParams {
  std::string org_id;
  std::string id;
  std::string key;    // the detail's member holding the statements
  std::string index;  // the statement's place in it, as text
  std::string envelope_json;
};
BOOST_DESCRIBE_STRUCT(KeepSignedStatementParams, (), (org_id, id, key, index, envelope_json))

// Replaces one unsigned statement of an approval's detail by its signed
// envelope (a JSON string of its bytes).
inline constexpr ExecRows<KeepSignedStatementParams> KeepSignedStatement{
    R"sql(-- name: KeepSignedStatement :execrows
UPDATE approvals
SET subject = jsonb_set(subject, ARRAY['detail', $3::text, $4::text], $5::jsonb)
WHERE org_id = $1 AND id = $2
)sql"};

}  // namespace korvel::store::db
