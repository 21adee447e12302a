// The typed functions of store/db/requests.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/requests.h"

#include "store/db/requests_sql.h"

namespace korvel::store::db {

// Only pending requests count as open; decided or expired ones don't.
Result<int64_t> CountOpenRequestsBy(const Context& ctx, DBTX& db,
                                    const CountOpenRequestsByParams& args) {
  return Do(ctx, db, sql::CountOpenRequestsBy, args);
}

Result<int64_t> CountRequestsSince(const Context& ctx, DBTX& db,
                                   const CountRequestsSinceParams& args) {
  return Do(ctx, db, sql::CountRequestsSince, args);
}

// No state is passed: the column is left out of the insert, so the table supplies its starting
// value.
Status InsertRequest(const Context& ctx, DBTX& db, const InsertRequestParams& args) {
  return Do(ctx, db, sql::InsertRequest, args);
}

// The org is part of the lookup, so an id that belongs to another org finds no row.
Result<Request> GetRequest(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetRequest, args);
}

Result<std::vector<ListRequestsRow>> ListRequests(const Context& ctx, DBTX& db,
                                                  const ListRequestsParams& args) {
  return Do(ctx, db, sql::ListRequests, args);
}

// Losing to another decision isn't an error: the status is still a success with count 0, so
// callers must check the count before acting on the decision.
Result<int64_t> DecideRequest(const Context& ctx, DBTX& db, const DecideRequestParams& args) {
  return Do(ctx, db, sql::DecideRequest, args);
}

Result<int64_t> SetRequestState(const Context& ctx, DBTX& db, const SetRequestStateParams& args) {
  return Do(ctx, db, sql::SetRequestState, args);
}

// Takes a decision back to pending, after which DecideRequest can match the request again.
Result<int64_t> UnclaimRequest(const Context& ctx, DBTX& db, const UnclaimRequestParams& args) {
  return Do(ctx, db, sql::UnclaimRequest, args);
}

// Each request is returned by one call only, since it is no longer pending afterwards. The hash
// and role returned are fields that InsertRequestEvent also takes.
Result<std::vector<ExpireDueRequestsRow>> ExpireDueRequests(const Context& ctx, DBTX& db,
                                                            const ExpireDueRequestsParams& args) {
  return Do(ctx, db, sql::ExpireDueRequests, args);
}

// Reserves nothing: two calls with no event inserted between them return the same number.
Result<int64_t> NextRequestSeq(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::NextRequestSeq, args);
}

Status InsertRequestEvent(const Context& ctx, DBTX& db, const InsertRequestEventParams& args) {
  return Do(ctx, db, sql::InsertRequestEvent, args);
}

Result<std::vector<ListRequestEventsRow>> ListRequestEvents(const Context& ctx, DBTX& db,
                                                            const ListRequestEventsParams& args) {
  return Do(ctx, db, sql::ListRequestEvents, args);
}

}  // namespace korvel::store::db
