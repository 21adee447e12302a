// Batch step-up: one passkey assertion approves an ordered list of 2 to 20
// writes in one org. Item 1 carries the assertion and opens the batch; each
// later item runs only after the one before it was recorded done, and all
// before the run-until (issue + 300 s). A refusal from the batch's own
// session, or a failed write, voids every row of the batch; a stranger's
// presentation deletes nothing. Nothing is kept in memory: safe from any
// thread; every burn is one delete, so concurrent presentations of the
// same item can't both pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/role.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "core/stepup/stepup.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

inline constexpr size_t kBatchMaxItems = 20;
inline constexpr std::chrono::seconds kBatchRun{300};

// One write of a batch as the admin API lists it.
struct BatchItem {
  std::string Verb;      // noun and verb joined by one blank
  std::string ArgsHash;  // the write's arguments hash
  std::string Role;      // the role the verb needs
  std::string Summary;
};

// SHA-256 over eight length-prefixed fields: "korvel/1/stepup-batch", the
// ticket id, the raw nonce, the session id (hex), the kid, the org, the
// batch hash and the expiry as RFC 3339 in UTC without fraction.
Digest StepUpChallengeBatch(std::string_view ticket, std::span<const uint8_t> nonce,
                            std::string_view session_id, const KeyID& kid, const OrgID& org,
                            std::string_view batch_hash, Time expires_at);

// Issues a batch ticket for the items in order and writes
// "stepup.batch.issue". A ticket that failed to store is never valid; an
// audit failure is returned with no ticket.
Result<StepUpTicket> IssueBatchStepUp(Core& c, const Context& ctx, std::string_view token,
                                      const KeyID& kid, const OrgID& org,
                                      std::span<const BatchItem> items);

// The batch path of VerifyStepUp for a proof with an index: item 1 opens
// the batch (openBatch), a later item is burnt in its turn. Every refusal
// here voids the batch when it is this session's. Answers the roles the
// write is checked against.
Result<std::vector<Role>> verifyBatchItem(Core& c, const Context& ctx, std::string_view token,
                                          const KeyID& kid, const OrgID& org, std::string_view verb,
                                          std::string_view args_hash, const StepUpProof& proof);

// Item 1: burns the ticket (only for its own session, key and org), checks
// the assertion over the batch challenge and the SSO re-check, stamps the
// session, opens the batch, burns item 1 and writes "stepup.batch".
Result<std::vector<Role>> openBatch(Core& c, const Context& ctx, std::string_view token,
                                    const KeyID& kid, const OrgID& org, std::string_view verb,
                                    std::string_view args_hash, const StepUpProof& proof);

// In the caller's unscoped transaction: deletes item idx while it is the
// lowest the ticket has left; refuses when none was deleted or the deleted
// row is for another verb or args hash.
Status burnBatchItem(const Context& ctx, store::Tx& tx, std::string_view ticket, int64_t idx,
                     std::string_view verb, std::string_view args_hash);

// Records item idx's write done (or pending): nothing when the batch isn't
// open or the item wasn't burnt; a second record of it is an error.
Status BatchItemDone(Core& c, const Context& ctx, std::string_view ticket, int64_t idx);

// Whether item idx was recorded done in a batch the session of token
// opened; any store error reads as no.
bool BatchItemIsDone(Core& c, const Context& ctx, std::string_view ticket, int64_t idx,
                     std::string_view token);

// Deletes every row of the batch, only when the session of token owns it;
// another session's batch is left untouched.
Status VoidBatch(Core& c, const Context& ctx, std::string_view ticket, std::string_view token);

// The verbs of the items not yet burnt, by index.
Result<std::vector<std::string>> BatchVerbs(Core& c, const Context& ctx, std::string_view ticket);

}  // namespace korvel::core
