// The typed functions of store/db/registry.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/registry.h"

#include "store/db/registry_sql.h"

namespace korvel::store::db {

// Gives callers the registry's head, entries, statements and pin, along with the signer's lookups
// of users and instance keys, by passing each call to Do with its statement. No state is kept
// between calls and no transaction is begun here. Reads and inserts that must agree with each
// other, such as the head and a new entry, therefore need one transaction passed as db to each of
// them.
Result<GetRegistryHeadRow> GetRegistryHead(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetRegistryHead);
}

Result<int64_t> CountRegistryEntries(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::CountRegistryEntries);
}

// The whole result is gathered in one vector before it is returned, so memory use grows with the
// number of rows.
Result<std::vector<ListRegistryEntriesRow>> ListRegistryEntries(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListRegistryEntries);
}

// Has a row type of its own, so its result can't be passed where rows of ListRegistryEntries are
// expected, even if the fields agree.
Result<std::vector<ListRegistryEntriesFromRow>> ListRegistryEntriesFrom(
    const Context& ctx, DBTX& db, const ListRegistryEntriesFromParams& args) {
  return Do(ctx, db, sql::ListRegistryEntriesFrom, args);
}

Status InsertRegistryEntry(const Context& ctx, DBTX& db, const InsertRegistryEntryParams& args) {
  return Do(ctx, db, sql::InsertRegistryEntry, args);
}

// The key is bound as raw Bytes; a key held as encoded text has to be decoded first.
Result<GetRegistryStatementRow> GetRegistryStatement(const Context& ctx, DBTX& db,
                                                     const Bytes& args) {
  return Do(ctx, db, sql::GetRegistryStatement, args);
}

Result<std::vector<ListRegistryStatementsRow>> ListRegistryStatements(const Context& ctx,
                                                                      DBTX& db) {
  return Do(ctx, db, sql::ListRegistryStatements);
}

Status InsertRegistryStatement(const Context& ctx, DBTX& db,
                               const InsertRegistryStatementParams& args) {
  return Do(ctx, db, sql::InsertRegistryStatement, args);
}

// The answer is a number inside a Result. Testing the Result itself tells only whether the query
// succeeded, so the value has to be read and compared.
Result<int64_t> SignerRegisteredHandle(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerRegisteredHandle, args);
}

Result<GetRegistryPinRow> GetRegistryPin(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetRegistryPin);
}

Status UpsertRegistryPin(const Context& ctx, DBTX& db, const UpsertRegistryPinParams& args) {
  return Do(ctx, db, sql::UpsertRegistryPin, args);
}

Result<std::vector<SignerInstanceKeysByClassRow>> SignerInstanceKeysByClass(
    const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerInstanceKeysByClass, args);
}

// There are two things to check: the Result for a failed query, and then the optional, which can
// be empty although the query succeeded.
Result<std::optional<std::string>> SignerUserHome(const Context& ctx, DBTX& db,
                                                  const std::string& args) {
  return Do(ctx, db, sql::SignerUserHome, args);
}

// Has the same signature as SignerUserHome, so calling one in place of the other compiles without
// complaint.
Result<std::optional<std::string>> SignerUserLiveHome(const Context& ctx, DBTX& db,
                                                      const std::string& args) {
  return Do(ctx, db, sql::SignerUserLiveHome, args);
}

Result<SignerUserHomeSubRow> SignerUserHomeSub(const Context& ctx, DBTX& db,
                                               const std::string& args) {
  return Do(ctx, db, sql::SignerUserHomeSub, args);
}

// Returns a list, so callers have to be ready for more than one identity for a user.
Result<std::vector<SignerUserIdentitiesRow>> SignerUserIdentities(const Context& ctx, DBTX& db,
                                                                  const std::string& args) {
  return Do(ctx, db, sql::SignerUserIdentities, args);
}

}  // namespace korvel::store::db
