// The signer's own statement for the tech certificate mint: the advisory
// lock under which one person's live check, 24-hour count and certificate
// row are serialised. Run under the signer role in the org's scope.
#pragma once

#include <string>

#include "store/db/statement.h"

namespace korvel::store::db {

// Held until the transaction ends; the key is "tech-mint:<org>|<user>".
inline constexpr One<bool, std::string> SignerTechMintLock{
    R"sql(-- name: SignerTechMintLock :one
SELECT true FROM pg_advisory_xact_lock(hashtext($1::text))
)sql"};

}  // namespace korvel::store::db
