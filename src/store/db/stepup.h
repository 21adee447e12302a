// Step-up rows: the sweep of expired batch rows beside the ticket purge, the
// voiding of one batch ticket with all its rows, and a batch's items, open row
// and done rows. Rows of these tables are only inserted and deleted, so a
// delete that returns a row decides every race. Each statement is one typed
// function, written at build time from its text in stepup_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_people.h"

namespace korvel::store::db {

Status PurgeStepUpBatchItems(const Context& ctx, DBTX& db, const Time& args);

Status PurgeStepUpBatchOpen(const Context& ctx, DBTX& db, const Time& args);

Status PurgeStepUpBatchDone(const Context& ctx, DBTX& db, const Time& args);

// Only a batch's ticket: a single write's ticket of the same id stays.
Status DeleteBatchTicket(const Context& ctx, DBTX& db, const std::string& args);

Status DeleteBatchItems(const Context& ctx, DBTX& db, const std::string& args);

Status DeleteBatchOpen(const Context& ctx, DBTX& db, const std::string& args);

Status DeleteBatchDone(const Context& ctx, DBTX& db, const std::string& args);

// --- batch step-up ----------------------------------------------------------

struct InsertBatchItemParams {
  std::string ticket;
  int64_t idx = 0;
  std::string verb;
  std::string args_hash;
  Time run_until{};
};
BOOST_DESCRIBE_STRUCT(InsertBatchItemParams, (), (ticket, idx, verb, args_hash, run_until))

Status InsertBatchItem(const Context& ctx, DBTX& db, const InsertBatchItemParams& args);

struct BurnBatchTicketParams {
  std::string id;
  std::string session_id;
  KeyID kid;
  OrgID org_id;
};
BOOST_DESCRIBE_STRUCT(BurnBatchTicketParams, (), (id, session_id, kid, org_id))

// Item 1's burn: only the batch's own session, key and org obtain the row.
Result<StepupTicket> BurnBatchTicket(const Context& ctx, DBTX& db,
                                     const BurnBatchTicketParams& args);

struct BatchItemsLeftRow {
  int64_t n = 0;
  Time run_until{};  // the earliest; the database's now when there are none
};
BOOST_DESCRIBE_STRUCT(BatchItemsLeftRow, (), (n, run_until))

Result<BatchItemsLeftRow> BatchItemsLeft(const Context& ctx, DBTX& db, const std::string& args);

struct BatchItemRow {
  int64_t idx = 0;
  std::string verb;
  std::string args_hash;
};
BOOST_DESCRIBE_STRUCT(BatchItemRow, (), (idx, verb, args_hash))

// The items not yet burnt, by index.
Result<std::vector<BatchItemRow>> ListBatchItems(const Context& ctx, DBTX& db,
                                                 const std::string& args);

struct BatchItemKey {
  std::string ticket;
  int64_t idx = 0;
};
BOOST_DESCRIBE_STRUCT(BatchItemKey, (), (ticket, idx))

struct BurnBatchItemRow {
  std::string verb;
  std::string args_hash;
};
BOOST_DESCRIBE_STRUCT(BurnBatchItemRow, (), (verb, args_hash))

// Deletes the item only while it is the lowest index the ticket has left.
Result<BurnBatchItemRow> BurnBatchItem(const Context& ctx, DBTX& db, const BatchItemKey& args);

struct InsertBatchOpenParams {
  std::string ticket;
  std::string session_id;
  std::string kid;
  OrgID org_id;
  Time run_until{};
};
BOOST_DESCRIBE_STRUCT(InsertBatchOpenParams, (), (ticket, session_id, kid, org_id, run_until))

Status InsertBatchOpen(const Context& ctx, DBTX& db, const InsertBatchOpenParams& args);

struct BatchOpenRow {
  std::string session_id;
  std::string kid;
  OrgID org_id;
  Time run_until{};
};
BOOST_DESCRIBE_STRUCT(BatchOpenRow, (), (session_id, kid, org_id, run_until))

Result<BatchOpenRow> GetBatchOpen(const Context& ctx, DBTX& db, const std::string& args);

Result<bool> BatchDoneExists(const Context& ctx, DBTX& db, const BatchItemKey& args);

// A done row only for an item of an open batch that was burnt; a second
// row for the same index fails on the key.
Status InsertBatchDone(const Context& ctx, DBTX& db, const BatchItemKey& args);

struct BatchOfSessionParams {
  std::string ticket;
  int64_t idx = 0;
  std::string session_id;
};
BOOST_DESCRIBE_STRUCT(BatchOfSessionParams, (), (ticket, idx, session_id))

Result<bool> BatchItemDoneFor(const Context& ctx, DBTX& db, const BatchOfSessionParams& args);

struct BatchOwnerParams {
  std::string ticket;
  std::string session_id;
};
BOOST_DESCRIBE_STRUCT(BatchOwnerParams, (), (ticket, session_id))

// Whether the session owns the batch: its open row, or its ticket row
// before item 1 opened it.
Result<bool> BatchOwnedBy(const Context& ctx, DBTX& db, const BatchOwnerParams& args);

}  // namespace korvel::store::db
