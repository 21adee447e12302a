// A person's passkeys managed by someone: the locked read that serialises two
// removals, the one-row delete, ending the other sessions, and the owner
// rotations in flight. Each statement is one typed function, written at build
// time from its text in passkeys_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct DeleteUserPasskeyParams {
  Bytes credential_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(DeleteUserPasskeyParams, (), (credential_id, user_id))

struct RevokeOtherSessionsParams {
  std::string user_id;
  std::string keep;  // the session id left live; "" keeps none
};
BOOST_DESCRIBE_STRUCT(RevokeOtherSessionsParams, (), (user_id, keep))

// Holds every passkey row of the person until the transaction ends.
Result<std::vector<Bytes>> LockUserPasskeys(const Context& ctx, DBTX& db, const PersonID& args);

Result<int64_t> DeleteUserPasskey(const Context& ctx, DBTX& db,
                                  const DeleteUserPasskeyParams& args);

Result<int64_t> RevokeOtherSessions(const Context& ctx, DBTX& db,
                                    const RevokeOtherSessionsParams& args);

// The subjects of the org's live owner rotations about the person.
Result<std::vector<json::RawJson>> OwnerRotateSubjects(const Context& ctx, DBTX& db,
                                                       const OrgAndPerson& args);

}  // namespace korvel::store::db
