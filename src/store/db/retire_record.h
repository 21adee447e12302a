// The signer's reads and writes of its own org deletion record
// (signer_org_retire), in the org's scope under the signer role. Each
// statement is one constant descriptor, run with Do() of store/db/statement.h.
#pragma once

#include <string>

#include "store/db/statement.h"

namespace korvel::store::db {

// The state of the org's deletion record: "requested", "cancelled" or
// "destroyed"; no row when the org was never being deleted.
inline constexpr One<std::string, std::string> SignerOrgRetireState{
    R"sql(-- name: SignerOrgRetireState :one
SELECT state FROM signer_org_retire WHERE org_id = $1
)sql"};

}  // namespace korvel::store::db
