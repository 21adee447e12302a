// Step-up rows: the sweep of expired batch rows beside the ticket purge, the
// voiding of one batch ticket with all its rows, and a batch's items, open
// row and done rows. Rows of these tables are only inserted and deleted, so
// a delete that returns a row decides every race. Constant descriptors run
// with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "store/db/models_people.h"
#include "store/db/statement.h"

namespace korvel::store::db {

inline constexpr Exec<Time> PurgeStepUpBatchItems{R"sql(-- name: PurgeStepUpBatchItems :exec
DELETE FROM stepup_batch_items
WHERE run_until < $1
)sql"};

inline constexpr Exec<Time> PurgeStepUpBatchOpen{R"sql(-- name: PurgeStepUpBatchOpen :exec
DELETE FROM stepup_batch_open
WHERE run_until < $1
)sql"};

inline constexpr Exec<Time> PurgeStepUpBatchDone{R"sql(-- name: PurgeStepUpBatchDone :exec
DELETE FROM stepup_batch_done
WHERE run_until < $1
)sql"};

// Only a batch's ticket: a single write's ticket of the same id stays.
inline constexpr Exec<std::string> DeleteBatchTicket{R"sql(-- name: DeleteBatchTicket :exec
DELETE FROM stepup_tickets
WHERE id = $1 AND verb = 'batch'
)sql"};

inline constexpr Exec<std::string> DeleteBatchItems{R"sql(-- name: DeleteBatchItems :exec
DELETE FROM stepup_batch_items
WHERE ticket = $1
)sql"};

inline constexpr Exec<std::string> DeleteBatchOpen{R"sql(-- name: DeleteBatchOpen :exec
DELETE FROM stepup_batch_open
WHERE ticket = $1
)sql"};

inline constexpr Exec<std::string> DeleteBatchDone{R"sql(-- name: DeleteBatchDone :exec
DELETE FROM stepup_batch_done
WHERE ticket = $1
)sql"};

// --- batch step-up ----------------------------------------------------------

struct InsertBatchItemParams {
  std::string ticket;
  int64_t idx = 0;
  std::string verb;
  std::string args_hash;
  Time run_until{};
};
BOOST_DESCRIBE_STRUCT(InsertBatchItemParams, (), (ticket, idx, verb, args_hash, run_until))

inline constexpr Exec<InsertBatchItemParams> InsertBatchItem{R"sql(-- name: InsertBatchItem :exec
INSERT INTO stepup_batch_items (ticket, idx, verb, args_hash, run_until)
VALUES ($1, $2, $3, $4, $5)
)sql"};

struct BurnBatchTicketParams {
  std::string id;
  std::string session_id;
  std::string kid;
  std::string org_id;
};
BOOST_DESCRIBE_STRUCT(BurnBatchTicketParams, (), (id, session_id, kid, org_id))

// Item 1's burn: only the batch's own session, key and org obtain the row.
inline constexpr One<StepupTicket, BurnBatchTicketParams> BurnBatchTicket{
    R"sql(-- name: BurnBatchTicket :one
DELETE FROM stepup_tickets
WHERE id = $1 AND session_id = $2 AND kid = $3 AND org_id = $4 AND verb = 'batch'
RETURNING id, nonce, session_id, kid, org_id, verb, args_hash, expires_at, created_at, updated_at
)sql"};

struct BatchItemsLeftRow {
  int64_t n = 0;
  Time run_until{};  // the earliest; the database's now when there are none
};
BOOST_DESCRIBE_STRUCT(BatchItemsLeftRow, (), (n, run_until))

inline constexpr One<BatchItemsLeftRow, std::string> BatchItemsLeft{
    R"sql(-- name: BatchItemsLeft :one
SELECT count(*)::bigint AS n, coalesce(min(run_until), now()) AS run_until
FROM stepup_batch_items
WHERE ticket = $1
)sql"};

struct BatchItemRow {
  int64_t idx = 0;
  std::string verb;
  std::string args_hash;
};
BOOST_DESCRIBE_STRUCT(BatchItemRow, (), (idx, verb, args_hash))

// The items not yet burnt, by index.
inline constexpr Many<BatchItemRow, std::string> ListBatchItems{
    R"sql(-- name: ListBatchItems :many
SELECT idx::bigint AS idx, verb, args_hash
FROM stepup_batch_items
WHERE ticket = $1
ORDER BY idx
)sql"};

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
inline constexpr One<BurnBatchItemRow, BatchItemKey> BurnBatchItem{
    R"sql(-- name: BurnBatchItem :one
DELETE FROM stepup_batch_items
WHERE ticket = $1 AND idx = $2
  AND idx = (SELECT min(idx) FROM stepup_batch_items WHERE ticket = $1)
RETURNING verb, args_hash
)sql"};

struct InsertBatchOpenParams {
  std::string ticket;
  std::string session_id;
  std::string kid;
  std::string org_id;
  Time run_until{};
};
BOOST_DESCRIBE_STRUCT(InsertBatchOpenParams, (), (ticket, session_id, kid, org_id, run_until))

inline constexpr Exec<InsertBatchOpenParams> InsertBatchOpen{R"sql(-- name: InsertBatchOpen :exec
INSERT INTO stepup_batch_open (ticket, session_id, kid, org_id, run_until)
VALUES ($1, $2, $3, $4, $5)
)sql"};

struct BatchOpenRow {
  std::string session_id;
  std::string kid;
  std::string org_id;
  Time run_until{};
};
BOOST_DESCRIBE_STRUCT(BatchOpenRow, (), (session_id, kid, org_id, run_until))

inline constexpr One<BatchOpenRow, std::string> GetBatchOpen{R"sql(-- name: GetBatchOpen :one
SELECT session_id, kid, org_id, run_until
FROM stepup_batch_open
WHERE ticket = $1
)sql"};

inline constexpr One<bool, BatchItemKey> BatchDoneExists{R"sql(-- name: BatchDoneExists :one
SELECT EXISTS (SELECT 1 FROM stepup_batch_done WHERE ticket = $1 AND idx = $2)
)sql"};

// A done row only for an item of an open batch that was burnt; a second
// row for the same index fails on the key.
inline constexpr Exec<BatchItemKey> InsertBatchDone{R"sql(-- name: InsertBatchDone :exec
INSERT INTO stepup_batch_done (ticket, idx, run_until)
SELECT o.ticket, $2::integer, o.run_until
FROM stepup_batch_open o
WHERE o.ticket = $1
  AND NOT EXISTS (SELECT 1 FROM stepup_batch_items i WHERE i.ticket = $1 AND i.idx = $2)
)sql"};

struct BatchOfSessionParams {
  std::string ticket;
  int64_t idx = 0;
  std::string session_id;
};
BOOST_DESCRIBE_STRUCT(BatchOfSessionParams, (), (ticket, idx, session_id))

inline constexpr One<bool, BatchOfSessionParams> BatchItemDoneFor{
    R"sql(-- name: BatchItemDoneFor :one
SELECT EXISTS (
  SELECT 1
  FROM stepup_batch_done d
  JOIN stepup_batch_open o ON o.ticket = d.ticket
  WHERE d.ticket = $1 AND d.idx = $2 AND o.session_id = $3
)
)sql"};

struct BatchOwnerParams {
  std::string ticket;
  std::string session_id;
};
BOOST_DESCRIBE_STRUCT(BatchOwnerParams, (), (ticket, session_id))

// Whether the session owns the batch: its open row, or its ticket row
// before item 1 opened it.
inline constexpr One<bool, BatchOwnerParams> BatchOwnedBy{R"sql(-- name: BatchOwnedBy :one
SELECT EXISTS (SELECT 1 FROM stepup_batch_open WHERE ticket = $1 AND session_id = $2)
    OR EXISTS (SELECT 1 FROM stepup_tickets
               WHERE id = $1 AND session_id = $2 AND verb = 'batch')
)sql"};

}  // namespace korvel::store::db
