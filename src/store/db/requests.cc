#include "store/db/requests.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

constexpr std::string_view kCountOpenRequestsBy = R"sql(-- name: CountOpenRequestsBy :one
SELECT count(*)
FROM requests
WHERE org_id = $1 AND requested_by = $2 AND state = 'pending'
)sql";

constexpr std::string_view kCountRequestsSince = R"sql(-- name: CountRequestsSince :one
SELECT count(*)
FROM requests
WHERE org_id = $1 AND created_at >= $2
)sql";

constexpr std::string_view kInsertRequest = R"sql(-- name: InsertRequest :exec
INSERT INTO requests
  (org_id, id, kind, requested_by, title, reason, items, items_hash, needs_role, targets,
   built_by, expires_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
)sql";

constexpr std::string_view kGetRequest = R"sql(-- name: GetRequest :one
SELECT org_id, id, kind, state, requested_by, title, reason, items, items_hash, final_items,
       final_hash, needs_role, targets, before, image, code_hash, built_by, expires_at,
       decided_by, decided_at, self_approved, decline_reason, created_at, updated_at
FROM requests
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kListRequests = R"sql(-- name: ListRequests :many
SELECT id, kind, state, requested_by, items_hash, final_hash, needs_role, targets, expires_at,
       decided_by, decided_at, self_approved, created_at
FROM requests
WHERE org_id = $1
  AND ($2::text = '' OR requested_by = $2::text)
  AND ($3::text = '' OR state = $3::text)
ORDER BY created_at DESC, id DESC
LIMIT $4
)sql";

constexpr std::string_view kDecideRequest = R"sql(-- name: DecideRequest :execrows
UPDATE requests
SET state = $3,
    decided_by = $4,
    decided_at = $5,
    final_items = $6,
    final_hash = $7,
    self_approved = $8,
    decline_reason = $9
WHERE org_id = $1 AND id = $2 AND state = 'pending'
)sql";

constexpr std::string_view kSetRequestState = R"sql(-- name: SetRequestState :execrows
UPDATE requests
SET state = $3
WHERE org_id = $1 AND id = $2 AND state = $4
)sql";

constexpr std::string_view kUnclaimRequest = R"sql(-- name: UnclaimRequest :execrows
UPDATE requests
SET state = 'pending',
    decided_by = NULL,
    decided_at = NULL,
    final_items = NULL,
    final_hash = NULL,
    self_approved = false
WHERE org_id = $1 AND id = $2 AND state = $3 AND decided_by = $4
)sql";

constexpr std::string_view kExpireDueRequests = R"sql(-- name: ExpireDueRequests :many
UPDATE requests
SET state = 'expired'
WHERE org_id = $1 AND state = 'pending' AND expires_at <= $2
RETURNING id, items_hash, needs_role
)sql";

constexpr std::string_view kNextRequestSeq = R"sql(-- name: NextRequestSeq :one
SELECT (coalesce(max(seq), 0) + 1)::bigint
FROM request_events
WHERE org_id = $1
)sql";

constexpr std::string_view kInsertRequestEvent = R"sql(-- name: InsertRequestEvent :exec
INSERT INTO request_events
  (org_id, seq, request_id, actor, actor_role, from_state, to_state, items_hash, final_hash,
   needs_role, self_approved)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)
)sql";

constexpr std::string_view kListRequestEvents = R"sql(-- name: ListRequestEvents :many
SELECT seq, request_id, at, actor, actor_role, from_state, to_state, items_hash, final_hash,
       needs_role, self_approved
FROM request_events
WHERE org_id = $1 AND seq > $2
ORDER BY seq
LIMIT $3
)sql";

}  // namespace

Result<int64_t> RequestsQueries::CountOpenRequestsBy(const Context& ctx,
                                                     const CountOpenRequestsByParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountOpenRequestsBy, ParamsOf(arg));
}
Result<int64_t> RequestsQueries::CountRequestsSince(const Context& ctx,
                                                    const CountRequestsSinceParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountRequestsSince, ParamsOf(arg));
}
Status RequestsQueries::InsertRequest(const Context& ctx, const InsertRequestParams& arg) {
  return ExecOnly(ctx, db(), kInsertRequest, ParamsOf(arg));
}
Result<Request> RequestsQueries::GetRequest(const Context& ctx, const GetRequestParams& arg) {
  return QueryOne<Request>(ctx, db(), kGetRequest, ParamsOf(arg));
}
Result<std::vector<ListRequestsRow>> RequestsQueries::ListRequests(const Context& ctx,
                                                                   const ListRequestsParams& arg) {
  return QueryMany<ListRequestsRow>(ctx, db(), kListRequests, ParamsOf(arg));
}
Result<int64_t> RequestsQueries::DecideRequest(const Context& ctx, const DecideRequestParams& arg) {
  return ExecRows(ctx, db(), kDecideRequest, ParamsOf(arg));
}
Result<int64_t> RequestsQueries::SetRequestState(const Context& ctx,
                                                 const SetRequestStateParams& arg) {
  return ExecRows(ctx, db(), kSetRequestState, ParamsOf(arg));
}
Result<int64_t> RequestsQueries::UnclaimRequest(const Context& ctx,
                                                const UnclaimRequestParams& arg) {
  return ExecRows(ctx, db(), kUnclaimRequest, ParamsOf(arg));
}
Result<std::vector<ExpireDueRequestsRow>> RequestsQueries::ExpireDueRequests(
    const Context& ctx, const ExpireDueRequestsParams& arg) {
  return QueryMany<ExpireDueRequestsRow>(ctx, db(), kExpireDueRequests, ParamsOf(arg));
}
Result<int64_t> RequestsQueries::NextRequestSeq(const Context& ctx, const std::string& org_id) {
  return QueryOne<int64_t>(ctx, db(), kNextRequestSeq, Args(org_id));
}
Status RequestsQueries::InsertRequestEvent(const Context& ctx,
                                           const InsertRequestEventParams& arg) {
  return ExecOnly(ctx, db(), kInsertRequestEvent, ParamsOf(arg));
}
Result<std::vector<ListRequestEventsRow>> RequestsQueries::ListRequestEvents(
    const Context& ctx, const ListRequestEventsParams& arg) {
  return QueryMany<ListRequestEventsRow>(ctx, db(), kListRequestEvents, ParamsOf(arg));
}

const std::vector<NamedStatement>& RequestsQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"CountOpenRequestsBy", kCountOpenRequestsBy},
      {"CountRequestsSince", kCountRequestsSince},
      {"InsertRequest", kInsertRequest},
      {"GetRequest", kGetRequest},
      {"ListRequests", kListRequests},
      {"DecideRequest", kDecideRequest},
      {"SetRequestState", kSetRequestState},
      {"UnclaimRequest", kUnclaimRequest},
      {"ExpireDueRequests", kExpireDueRequests},
      {"NextRequestSeq", kNextRequestSeq},
      {"InsertRequestEvent", kInsertRequestEvent},
      {"ListRequestEvents", kListRequestEvents},
  };
  return all;
}

}  // namespace korvel::store::db
