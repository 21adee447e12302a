// The statement texts of store/db/stepup.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/stepup.h"

namespace korvel::store::db::sql {

// Holds the SQL for batch step-up tickets, all keyed by the ticket id. BurnBatchTicket consumes
// the ticket itself, a stepup_batch_open row keeps its owner and run_until, and the pending items
// are burned one at a time from the lowest idx. An item must be gone from stepup_batch_items
// before InsertBatchDone will record it. The purge statements remove rows by run_until, whichever
// ticket they belong to.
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

// The verb test keeps this to batch tickets: given the id of a ticket with another verb, it
// deletes nothing.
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

inline constexpr Exec<InsertBatchItemParams> InsertBatchItem{R"sql(-- name: InsertBatchItem :exec
INSERT INTO stepup_batch_items (ticket, idx, verb, args_hash, run_until)
VALUES ($1, $2, $3, $4, $5)
)sql"};

// Checking and consuming are one DELETE, so when two calls race for a ticket only one gets the row
// back. If the session, kid or org differs, no row returns and the ticket stays. expires_at is not
// in the condition; it comes back with the row for the caller to judge.
inline constexpr One<StepupTicket, BurnBatchTicketParams> BurnBatchTicket{
    R"sql(-- name: BurnBatchTicket :one
DELETE FROM stepup_tickets
WHERE id = $1 AND session_id = $2 AND kid = $3 AND org_id = $4 AND verb = 'batch'
RETURNING id, nonce, session_id, kid, org_id, verb, args_hash, expires_at, created_at, updated_at
)sql"};

// An aggregate without GROUP BY yields a row even when nothing matches. With no items left, n is 0
// and min is NULL, so coalesce supplies now() and run_until is never NULL.
inline constexpr One<BatchItemsLeftRow, std::string> BatchItemsLeft{
    R"sql(-- name: BatchItemsLeft :one
SELECT count(*)::bigint AS n, coalesce(min(run_until), now()) AS run_until
FROM stepup_batch_items
WHERE ticket = $1
)sql"};

inline constexpr Many<BatchItemRow, std::string> ListBatchItems{
    R"sql(-- name: ListBatchItems :many
SELECT idx::bigint AS idx, verb, args_hash
FROM stepup_batch_items
WHERE ticket = $1
ORDER BY idx
)sql"};

// Only the lowest remaining idx can be burned. With items 1 and 2 left, a request for 2 returns no
// row and deletes nothing until 1 is gone.
inline constexpr One<BurnBatchItemRow, BatchItemKey> BurnBatchItem{
    R"sql(-- name: BurnBatchItem :one
DELETE FROM stepup_batch_items
WHERE ticket = $1 AND idx = $2
  AND idx = (SELECT min(idx) FROM stepup_batch_items WHERE ticket = $1)
RETURNING verb, args_hash
)sql"};

inline constexpr Exec<InsertBatchOpenParams> InsertBatchOpen{R"sql(-- name: InsertBatchOpen :exec
INSERT INTO stepup_batch_open (ticket, session_id, kid, org_id, run_until)
VALUES ($1, $2, $3, $4, $5)
)sql"};

inline constexpr One<BatchOpenRow, std::string> GetBatchOpen{R"sql(-- name: GetBatchOpen :one
SELECT session_id, kid, org_id, run_until
FROM stepup_batch_open
WHERE ticket = $1
)sql"};

inline constexpr One<bool, BatchItemKey> BatchDoneExists{R"sql(-- name: BatchDoneExists :one
SELECT EXISTS (SELECT 1 FROM stepup_batch_done WHERE ticket = $1 AND idx = $2)
)sql"};

// run_until is copied from the open row, so done marks and the open row reach their purge time
// together. Nothing is inserted without an open row or while the item is still pending.
inline constexpr Exec<BatchItemKey> InsertBatchDone{R"sql(-- name: InsertBatchDone :exec
INSERT INTO stepup_batch_done (ticket, idx, run_until)
SELECT o.ticket, $2::integer, o.run_until
FROM stepup_batch_open o
WHERE o.ticket = $1
  AND NOT EXISTS (SELECT 1 FROM stepup_batch_items i WHERE i.ticket = $1 AND i.idx = $2)
)sql"};

// Done rows carry no session, hence the join: without the open row the answer is false even if the
// done row exists.
inline constexpr One<bool, BatchOfSessionParams> BatchItemDoneFor{
    R"sql(-- name: BatchItemDoneFor :one
SELECT EXISTS (
  SELECT 1
  FROM stepup_batch_done d
  JOIN stepup_batch_open o ON o.ticket = d.ticket
  WHERE d.ticket = $1 AND d.idx = $2 AND o.session_id = $3
)
)sql"};

// Two places are checked because burning removes the ticket row: before the burn stepup_tickets
// answers, afterwards the open row does.
inline constexpr One<bool, BatchOwnerParams> BatchOwnedBy{R"sql(-- name: BatchOwnedBy :one
SELECT EXISTS (SELECT 1 FROM stepup_batch_open WHERE ticket = $1 AND session_id = $2)
    OR EXISTS (SELECT 1 FROM stepup_tickets
               WHERE id = $1 AND session_id = $2 AND verb = 'batch')
)sql"};

}  // namespace korvel::store::db::sql
