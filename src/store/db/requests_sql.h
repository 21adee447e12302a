// The statement texts of store/db/requests.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/requests.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// The expiry date isn't looked at, so an overdue request still counts until ExpireDueRequests has
// moved it out of pending.
inline constexpr One<int64_t, CountOpenRequestsByParams> CountOpenRequestsBy{
    R"sql(-- name: CountOpenRequestsBy :one
SELECT count(*)
FROM requests
WHERE org_id = $1 AND requested_by = $2 AND state = 'pending'
)sql"};

// Counts requests in every state, so deciding or expiring one doesn't lower the number.
inline constexpr One<int64_t, CountRequestsSinceParams> CountRequestsSince{
    R"sql(-- name: CountRequestsSince :one
SELECT count(*)
FROM requests
WHERE org_id = $1 AND created_at >= $2
)sql"};

inline constexpr Exec<InsertRequestParams> InsertRequest{R"sql(-- name: InsertRequest :exec
INSERT INTO requests
  (org_id, id, kind, requested_by, title, reason, items, items_hash, needs_role, targets,
   built_by, expires_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
)sql"};

inline constexpr One<Request, OrgAndId> GetRequest{R"sql(-- name: GetRequest :one
SELECT org_id, id, kind, state, requested_by, title, reason, items, items_hash, final_items,
       final_hash, needs_role, targets, before, image, code_hash, built_by, expires_at,
       decided_by, decided_at, self_approved, decline_reason, created_at, updated_at
FROM requests
WHERE org_id = $1 AND id = $2
)sql"};

// An empty $2 or $3 makes its OR true and switches that filter off: with $2 = 'ann' and $3 = '',
// all of ann's requests match, in any state. The id breaks ties between equal creation times,
// which keeps the order stable under the LIMIT.
inline constexpr Many<ListRequestsRow, ListRequestsParams> ListRequests{
    R"sql(-- name: ListRequests :many
SELECT id, kind, state, requested_by, items_hash, final_hash, needs_role, targets, expires_at,
       decided_by, decided_at, self_approved, created_at
FROM requests
WHERE org_id = $1
  AND ($2::text = '' OR requested_by = $2::text)
  AND ($3::text = '' OR state = $3::text)
ORDER BY created_at DESC, id DESC
LIMIT $4
)sql"};

// The pending test and the update are one statement, so a request can't be decided twice from the
// same pending state. Every decision column is written, and an empty optional stores NULL.
inline constexpr ExecRows<DecideRequestParams> DecideRequest{R"sql(-- name: DecideRequest :execrows
UPDATE requests
SET state = $3,
    decided_by = $4,
    decided_at = $5,
    final_items = $6,
    final_hash = $7,
    self_approved = $8,
    decline_reason = $9
WHERE org_id = $1 AND id = $2 AND state = 'pending'
)sql"};

// $3 is the target and $4 the expected state, in the field order of the params: state 'expired'
// with state_2 'pending' moves only a request still pending. Decision columns stay as they are.
inline constexpr ExecRows<SetRequestStateParams> SetRequestState{
    R"sql(-- name: SetRequestState :execrows
UPDATE requests
SET state = $3
WHERE org_id = $1 AND id = $2 AND state = $4
)sql"};

// Matching the decider as well as the state keeps one caller from undoing another's decision. An
// empty decided_by matches no row, because a comparison with NULL is never true.
inline constexpr ExecRows<UnclaimRequestParams> UnclaimRequest{
    R"sql(-- name: UnclaimRequest :execrows
UPDATE requests
SET state = 'pending',
    decided_by = NULL,
    decided_at = NULL,
    final_items = NULL,
    final_hash = NULL,
    self_approved = false
WHERE org_id = $1 AND id = $2 AND state = $3 AND decided_by = $4
)sql"};

// A request whose expires_at equals $2 is already due. RETURNING promises no order, so callers
// that need one must sort.
inline constexpr Many<ExpireDueRequestsRow, ExpireDueRequestsParams> ExpireDueRequests{
    R"sql(-- name: ExpireDueRequests :many
UPDATE requests
SET state = 'expired'
WHERE org_id = $1 AND state = 'pending' AND expires_at <= $2
RETURNING id, items_hash, needs_role
)sql"};

// Without coalesce the first event would fail, as NULL + 1 is NULL; with it the result is 0 + 1 =
// 1. If the highest is 7, the result is 8.
inline constexpr One<int64_t, OrgID> NextRequestSeq{R"sql(-- name: NextRequestSeq :one
SELECT (coalesce(max(seq), 0) + 1)::bigint
FROM request_events
WHERE org_id = $1
)sql"};

// The event time isn't among the columns, so the table supplies the at value that
// ListRequestEvents reads.
inline constexpr Exec<InsertRequestEventParams> InsertRequestEvent{
    R"sql(-- name: InsertRequestEvent :exec
INSERT INTO request_events
  (org_id, seq, request_id, actor, actor_role, from_state, to_state, items_hash, final_hash,
   needs_role, self_approved)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)
)sql"};

// Passing the last seq received as $2 continues without repeats: with events 4 to 9, $2 = 5 and a
// limit of 2 give 6 and 7. Starting from 0 reads from the first event, since numbering begins at
// 1.
inline constexpr Many<ListRequestEventsRow, ListRequestEventsParams> ListRequestEvents{
    R"sql(-- name: ListRequestEvents :many
SELECT seq, request_id, at, actor, actor_role, from_state, to_state, items_hash, final_hash,
       needs_role, self_approved
FROM request_events
WHERE org_id = $1 AND seq > $2
ORDER BY seq
LIMIT $3
)sql"};

}  // namespace korvel::store::db::sql
