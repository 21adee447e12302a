// The typed functions of store/db/apikeys.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/apikeys.h"

#include "store/db/apikeys_sql.h"

namespace korvel::store::db {

// The bare string is the statement's whole argument, with no params struct around it. The sql::
// prefix is needed: inside this namespace a plain APIKeyOrg names the function itself, not the
// statement.
Result<std::string> APIKeyOrg(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::APIKeyOrg, args);
}

// Status carries no row count, so success does not tell the caller whether a row changed.
Status BumpAPIKeyUsage(const Context& ctx, DBTX& db, const BumpAPIKeyUsageParams& args) {
  return Do(ctx, db, sql::BumpAPIKeyUsage, args);
}

// Two answers in one result: testing it tells whether the query succeeded, and only the value
// inside is the yes or no. A result holding false still tests as true.
Result<bool> CreatorHoldsAdmin(const Context& ctx, DBTX& db, const OrgAndUser& args) {
  return Do(ctx, db, sql::CreatorHoldsAdmin, args);
}

Result<std::vector<ExpireAPIKeysRow>> ExpireAPIKeys(const Context& ctx, DBTX& db,
                                                    const ExpireAPIKeysParams& args) {
  return Do(ctx, db, sql::ExpireAPIKeys, args);
}

Result<GetAPIKeyRow> GetAPIKey(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetAPIKey, args);
}

// As with CreatorHoldsAdmin, read the held bool; a failed query is an error, not a false.
Result<bool> HasAPIKeyFlag(const Context& ctx, DBTX& db, const HasAPIKeyFlagParams& args) {
  return Do(ctx, db, sql::HasAPIKeyFlag, args);
}

Status InsertAPIKey(const Context& ctx, DBTX& db, const InsertAPIKeyParams& args) {
  return Do(ctx, db, sql::InsertAPIKey, args);
}

Result<std::vector<ApiKeyFlag>> ListAPIKeyFlags(const Context& ctx, DBTX& db,
                                                const ListAPIKeyFlagsParams& args) {
  return Do(ctx, db, sql::ListAPIKeyFlags, args);
}

Result<std::vector<ListAPIKeysRow>> ListAPIKeys(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListAPIKeys, args);
}

// Hands back a number as well as the error, unlike TouchAPIKey, so a caller that checks only for
// success drops it.
Result<int64_t> SuspendAPIKey(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::SuspendAPIKey, args);
}

Result<std::vector<SuspendOrphanedKeysRow>> SuspendOrphanedKeys(const Context& ctx, DBTX& db,
                                                                const std::string& args) {
  return Do(ctx, db, sql::SuspendOrphanedKeys, args);
}

Status TouchAPIKey(const Context& ctx, DBTX& db, const TouchAPIKeyParams& args) {
  return Do(ctx, db, sql::TouchAPIKey, args);
}

Status TrimAPIKeyNotices(const Context& ctx, DBTX& db, const TrimAPIKeyNoticesParams& args) {
  return Do(ctx, db, sql::TrimAPIKeyNotices, args);
}

// Runs on the db it is given and opens no transaction here, so inside a caller's transaction the
// write is kept or rolled back with it.
Result<int64_t> UpsertAPIKeyFlag(const Context& ctx, DBTX& db, const UpsertAPIKeyFlagParams& args) {
  return Do(ctx, db, sql::UpsertAPIKeyFlag, args);
}

}  // namespace korvel::store::db
