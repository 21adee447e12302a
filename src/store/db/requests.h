// The requests query file: an org's change requests and the gap-free, per-org
// numbered events of their state changes. Each statement is one typed function,
// written at build time from its text in store/db/requests_sql.h; nothing else
// is kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_fed.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct CountOpenRequestsByParams {
  OrgID org_id;
  std::string requested_by;
};
BOOST_DESCRIBE_STRUCT(CountOpenRequestsByParams, (), (org_id, requested_by))

struct CountRequestsSinceParams {
  OrgID org_id;
  Time created_at{};  // the start of the window, included
};
BOOST_DESCRIBE_STRUCT(CountRequestsSinceParams, (), (org_id, created_at))

struct InsertRequestParams {
  OrgID org_id;
  std::string id;
  std::string kind;
  std::string requested_by;
  std::string title;
  std::string reason;
  json::RawJson items;
  Bytes items_hash;
  std::string needs_role;
  std::vector<std::string> targets;
  std::optional<std::string> built_by;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertRequestParams, (),
                      (org_id, id, kind, requested_by, title, reason, items, items_hash, needs_role,
                       targets, built_by, expires_at))

struct ListRequestsParams {
  OrgID org_id;
  std::string column2;  // one requester, or empty for all
  std::string column3;  // one state, or empty for all
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListRequestsParams, (), (org_id, column2, column3, limit))

// A request without its title, reason and items.
struct ListRequestsRow {
  std::string id;
  std::string kind;
  RequestState state{};
  std::string requested_by;
  Bytes items_hash;
  std::optional<Bytes> final_hash;
  Role needs_role{};
  std::vector<std::string> targets;
  Time expires_at{};
  std::optional<std::string> decided_by;
  std::optional<Time> decided_at;
  bool self_approved = false;
  Time created_at{};
  bool operator==(const ListRequestsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListRequestsRow, (),
                      (id, kind, state, requested_by, items_hash, final_hash, needs_role, targets,
                       expires_at, decided_by, decided_at, self_approved, created_at))

struct DecideRequestParams {
  OrgID org_id;
  std::string id;
  std::string state;
  std::optional<std::string> decided_by;
  std::optional<Time> decided_at;
  std::optional<json::RawJson> final_items;
  std::optional<Bytes> final_hash;
  bool self_approved = false;
  std::optional<std::string> decline_reason;
};
BOOST_DESCRIBE_STRUCT(DecideRequestParams, (),
                      (org_id, id, state, decided_by, decided_at, final_items, final_hash,
                       self_approved, decline_reason))

struct SetRequestStateParams {
  OrgID org_id;
  std::string id;
  std::string state;    // the new state
  std::string state_2;  // the state the request must be in
};
BOOST_DESCRIBE_STRUCT(SetRequestStateParams, (), (org_id, id, state, state_2))

struct UnclaimRequestParams {
  OrgID org_id;
  std::string id;
  std::string state;                      // the state the request must be in
  std::optional<std::string> decided_by;  // the decider it must have
};
BOOST_DESCRIBE_STRUCT(UnclaimRequestParams, (), (org_id, id, state, decided_by))

struct ExpireDueRequestsParams {
  OrgID org_id;
  Time expires_at{};  // now
};
BOOST_DESCRIBE_STRUCT(ExpireDueRequestsParams, (), (org_id, expires_at))

struct ExpireDueRequestsRow {
  std::string id;
  Bytes items_hash;
  std::string needs_role;
  bool operator==(const ExpireDueRequestsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ExpireDueRequestsRow, (), (id, items_hash, needs_role))

struct InsertRequestEventParams {
  OrgID org_id;
  int64_t seq = 0;
  std::string request_id;
  std::string actor;
  std::string actor_role;
  std::optional<std::string> from_state;
  std::string to_state;
  Bytes items_hash;
  std::optional<Bytes> final_hash;
  std::string needs_role;
  bool self_approved = false;
};
BOOST_DESCRIBE_STRUCT(InsertRequestEventParams, (),
                      (org_id, seq, request_id, actor, actor_role, from_state, to_state, items_hash,
                       final_hash, needs_role, self_approved))

struct ListRequestEventsParams {
  OrgID org_id;
  int64_t seq = 0;  // the last number already read
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListRequestEventsParams, (), (org_id, seq, limit))

struct ListRequestEventsRow {
  int64_t seq = 0;
  std::string request_id;
  Time at{};
  std::string actor;
  std::string actor_role;
  std::optional<std::string> from_state;
  std::string to_state;
  Bytes items_hash;
  std::optional<Bytes> final_hash;
  std::string needs_role;
  bool self_approved = false;
  bool operator==(const ListRequestEventsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListRequestEventsRow, (),
                      (seq, request_id, at, actor, actor_role, from_state, to_state, items_hash,
                       final_hash, needs_role, self_approved))

Result<int64_t> CountOpenRequestsBy(const Context& ctx, DBTX& db,
                                    const CountOpenRequestsByParams& args);

Result<int64_t> CountRequestsSince(const Context& ctx, DBTX& db,
                                   const CountRequestsSinceParams& args);

Status InsertRequest(const Context& ctx, DBTX& db, const InsertRequestParams& args);

Result<Request> GetRequest(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<std::vector<ListRequestsRow>> ListRequests(const Context& ctx, DBTX& db,
                                                  const ListRequestsParams& args);

// Each of the three conditional updates returns 0 when the request is no
// longer in the state it names.
Result<int64_t> DecideRequest(const Context& ctx, DBTX& db, const DecideRequestParams& args);

Result<int64_t> SetRequestState(const Context& ctx, DBTX& db, const SetRequestStateParams& args);

Result<int64_t> UnclaimRequest(const Context& ctx, DBTX& db, const UnclaimRequestParams& args);

Result<std::vector<ExpireDueRequestsRow>> ExpireDueRequests(const Context& ctx, DBTX& db,
                                                            const ExpireDueRequestsParams& args);

// One more than the org's highest event number; 1 for an org without events.
Result<int64_t> NextRequestSeq(const Context& ctx, DBTX& db, const OrgID& args);

Status InsertRequestEvent(const Context& ctx, DBTX& db, const InsertRequestEventParams& args);

Result<std::vector<ListRequestEventsRow>> ListRequestEvents(const Context& ctx, DBTX& db,
                                                            const ListRequestEventsParams& args);

}  // namespace korvel::store::db
