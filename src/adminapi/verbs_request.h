// The change-request verbs (noun "request"): file, list, show, edit-guide,
// withdraw, approve, decline and events. The runs turn admin arguments
// into the core's request operations, check the items against the verb
// table (requests_items.h) and decide who sees what; the run of approve is
// approveRequest. Stateless; safe from any request task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "core/stepup/requests.h"

namespace korvel::adminapi {

class Server;

// The eight request verbs in their table order.
std::vector<Verb> requestVerbs();

// The text of Standing(p)'s role when it is "tech", "requester", "admin" or "owner"; else
// "requester". Written into a request's events as the actor's role.
std::string requestActorRole(const Principal& p);
// requestActorRole with requestRoles in place of the roles: "admin" for an
// Owner. The role a decision records.
std::string requestStandingRole(const Principal& p);

// Empty (the whole org) for a caller holding a role of rank tech or more,
// unless mine; otherwise the caller's actor string.
std::string requesterFilter(const Principal& p, bool mine);

// The run of request file: checks each item with its trial run, then files
// the items as the person gave them. Nothing is written when refused.
Result<core::RequestView> fileRequest(Server& s, const Context& ctx, const OrgID& org,
                                      const adminclient::Args& a, const Principal& p);

// The run of request decline.
Status declineRequest(Server& s, const Context& ctx, const OrgID& org, const adminclient::Args& a,
                      const Principal& p);

// The run of request approve: confirms the item list by its hash and the
// target devices by their digest (an edit may stand in for the list),
// checks every item again and runs them as the approver: items that share
// a transaction together with the decision (all or nothing), an item that
// stands alone after its decision committed (back to pending when it
// fails). Answers {id, state, self_approved, results}.
Result<boost::json::value> approveRequest(Server& s, const Context& ctx, const OrgID& org,
                                          const adminclient::Args& a, const Principal& p);

}  // namespace korvel::adminapi
