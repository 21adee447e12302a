// Change requests after filing: deciding (approve, edit and approve,
// decline), withdrawing, putting an approved request back when applying it
// failed, reading one request, its free text, the org's list and event log,
// and the digest of the request's target devices that guards the apply.
// Every transaction here that changes a request or appends an event holds
// the org's request lock ("requests:" + org id) before it reads. A requester
// filter is "user:<id>" (only that person's requests) or empty (all).
// Functions keep no state: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/stepup/requests.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct Device;
}

namespace korvel::core {

struct Core;

Status DecideRequest(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                     const RequestDecision& d);
// Only the filer (user) withdraws; anyone else gets "not found" (as does a
// caller with no person, whom the verb answers itself).
Status WithdrawRequest(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                       const PersonID& user, std::string_view actor_role);
// Returns a request decided by d to pending after its apply failed with
// err_text; refused when it is no longer in d's state by d's decider.
Status UnclaimRequest(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                      std::string_view err_text, const RequestDecision& d);

// The request with its targets digest.
Result<RequestView> ShowRequest(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                                std::string_view requester);
// The request (without targets digest) and its free text.
Result<std::pair<RequestView, RequestText>> RequestFreeText(Core& c, const Context& ctx,
                                                            const OrgID& org, std::string_view id,
                                                            std::string_view requester);
// Newest first, without items, built by or digest; state empty for all.
// A limit of 0 or less is 100, at most 500.
Result<std::vector<RequestView>> ListRequests(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view requester, std::string_view state,
                                              int32_t limit);
// The org's events after seq `after`, in order. A limit of 0 or less is
// 200, at most 1000.
Result<std::vector<RequestEvent>> RequestEvents(Core& c, const Context& ctx, const OrgID& org,
                                                int64_t after, int32_t limit);
// Refused when the target devices' state no longer gives the digest the
// approver saw; the devices stay row-locked to the end of the transaction
// (a shared one when the context carries it).
Status CheckRequestTargets(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                           std::string_view seen_digest, const std::vector<std::string>& targets);

// --- inside a transaction of the org -------------------------------------------

// The digest of the target devices: read plainly, or row-locked when lock.
Result<std::string> requestTargetsDigest(const Context& ctx, store::Tx& tx, const OrgID& org,
                                         const std::vector<std::string>& targets, bool lock);
// 32 hex digits over the sorted, distinct ids and the devices found (a null
// entry is a gone device).
std::string targetsDigest(const std::vector<std::string>& sorted_ids,
                          const std::vector<const store::db::Device*>& found);

}  // namespace korvel::core
