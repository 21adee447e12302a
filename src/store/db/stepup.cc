// The typed functions of store/db/stepup.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/stepup.h"

#include "store/db/stepup_sql.h"

namespace korvel::store::db {

// The Time is a single value, so Bind sends it as $1. This and the next two purges are separate
// statements: they take effect together only when db is a transaction.
Status PurgeStepUpBatchItems(const Context& ctx, DBTX& db, const Time& args) {
  return Do(ctx, db, sql::PurgeStepUpBatchItems, args);
}

Status PurgeStepUpBatchOpen(const Context& ctx, DBTX& db, const Time& args) {
  return Do(ctx, db, sql::PurgeStepUpBatchOpen, args);
}

Status PurgeStepUpBatchDone(const Context& ctx, DBTX& db, const Time& args) {
  return Do(ctx, db, sql::PurgeStepUpBatchDone, args);
}

// An Exec returns only the error, so the caller cannot tell a ticket that matched no row from one
// that was deleted.
Status DeleteBatchTicket(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteBatchTicket, args);
}

Status DeleteBatchItems(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteBatchItems, args);
}

Status DeleteBatchOpen(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteBatchOpen, args);
}

Status DeleteBatchDone(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteBatchDone, args);
}

// The record binds in declaration order: ticket $1, idx $2, verb $3, args_hash $4, run_until $5;
// moving a field moves its placeholder.
Status InsertBatchItem(const Context& ctx, DBTX& db, const InsertBatchItemParams& args) {
  return Do(ctx, db, sql::InsertBatchItem, args);
}

// An id given with another session, key or org yields no row and comes back as kErrNoRows, just
// like an unknown id.
Result<StepupTicket> BurnBatchTicket(const Context& ctx, DBTX& db,
                                     const BurnBatchTicketParams& args) {
  return Do(ctx, db, sql::BurnBatchTicket, args);
}

Result<BatchItemsLeftRow> BatchItemsLeft(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::BatchItemsLeft, args);
}

// No items left gives an empty vector, not kErrNoRows.
Result<std::vector<BatchItemRow>> ListBatchItems(const Context& ctx, DBTX& db,
                                                 const std::string& args) {
  return Do(ctx, db, sql::ListBatchItems, args);
}

// With items 2 and 3 left, idx 3 gets kErrNoRows, while idx 2 is deleted and returns its verb and
// args_hash.
Result<BurnBatchItemRow> BurnBatchItem(const Context& ctx, DBTX& db, const BatchItemKey& args) {
  return Do(ctx, db, sql::BurnBatchItem, args);
}

Status InsertBatchOpen(const Context& ctx, DBTX& db, const InsertBatchOpenParams& args) {
  return Do(ctx, db, sql::InsertBatchOpen, args);
}

Result<BatchOpenRow> GetBatchOpen(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetBatchOpen, args);
}

Result<bool> BatchDoneExists(const Context& ctx, DBTX& db, const BatchItemKey& args) {
  return Do(ctx, db, sql::BatchDoneExists, args);
}

Status InsertBatchDone(const Context& ctx, DBTX& db, const BatchItemKey& args) {
  return Do(ctx, db, sql::InsertBatchDone, args);
}

// Binds session_id as $3, after the ticket and idx that BatchDoneExists also takes.
Result<bool> BatchItemDoneFor(const Context& ctx, DBTX& db, const BatchOfSessionParams& args) {
  return Do(ctx, db, sql::BatchItemDoneFor, args);
}

// A false is an answer, not a failure: errors travel in the Result, apart from the bool.
Result<bool> BatchOwnedBy(const Context& ctx, DBTX& db, const BatchOwnerParams& args) {
  return Do(ctx, db, sql::BatchOwnedBy, args);
}

}  // namespace korvel::store::db
