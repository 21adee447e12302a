// The signer's own statements for Owner credentials: the per-org lock that
// serialises binding, removal and rotation, the first-Owner window on the
// database's clock, and the reads and deletes of one person's rows. Each
// statement is one typed function, written at build time from its text in
// store/db/owner_credentials_sql.h; run them inside the org's scope.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

// Seconds from the oldest anchor key row of the org to the database's now();
// NULL when the org has no anchor key row.
Result<std::optional<double>> SignerAnchorAgeSeconds(const Context& ctx, DBTX& db,
                                                     const OrgID& args);

// The credential ids of one person's Owner credentials in the org.
Result<std::vector<Bytes>> SignerUserOwnerCredentialIDs(const Context& ctx, DBTX& db,
                                                        const OrgAndUser& args);

// Deletes every Owner credential of one person in the org.
Result<int64_t> SignerDeleteUserOwnerCredentials(const Context& ctx, DBTX& db,
                                                 const OrgAndUser& args);

struct SignerDeleteOwnerCredentialParams {
  OrgID org_id;
  std::string user_id;
  Bytes credential_id;
};
BOOST_DESCRIBE_STRUCT(SignerDeleteOwnerCredentialParams, (), (org_id, user_id, credential_id))

// Deletes one Owner credential of one person in the org.
Result<int64_t> SignerDeleteOwnerCredential(const Context& ctx, DBTX& db,
                                            const SignerDeleteOwnerCredentialParams& args);

}  // namespace korvel::store::db
