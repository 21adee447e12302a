// A tombstone's hold on its handle: whether it may be given back, giving it
// back inside the caller's org transaction, the guards a tombstone passes
// before a new org takes its place, the hand-over inside a new org's handle
// claim and its undo when that creation fails; and the lock of an org's row
// those and the abandon take first. Every change of a handle's holder takes
// the "org-handle:" lock in its transaction. Functions keep no state; safe
// from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/org_retire_state.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// How long an abandoned org's handle is held when asked, and the default
// hold after a purge.
inline constexpr std::chrono::hours kHandleHold{24 * 90};

struct Core;
struct CreateOrgReq;

// Locks the org's row until the transaction ends and reads it; no row:
// "not found: org <id>".
Result<store::db::Org> lockOrgRow(const Context& ctx, store::Tx& tx, const OrgID& org);

// A refusal naming what still holds the org's handle outside control (its
// registry state or statements, a live DNS delegation), or nothing.
Status releaseBlocked(Core& c, const Context& ctx, store::Tx& tx, const store::db::Org& org);

// Gives the org's handle back in its open transaction: releaseBlocked, the
// release time, the directory row's handle forgotten, audit
// "org.handle.release". The caller holds the "org-handle:" lock.
Status releaseInTx(Core& c, const Context& ctx, store::Tx& tx, std::string_view actor,
                   std::string_view operator_request, const store::db::Org& org);

struct SignerRetire {
  std::optional<OrgRetireState> state;  // none when the signer holds no retire for the org
  std::string deletion_id;
  bool operator==(const SignerRetire&) const = default;
};
Result<SignerRetire> signerRetireState(Core& c, const Context& ctx, store::Tx& tx,
                                       const OrgID& org);

// Locks the tombstone's row and checks that a new org may take its place
// with the handle `confirm`; answers the row.
Result<store::db::Org> recreateGuards(Core& c, const Context& ctx, store::Tx& tx,
                                      std::string_view tombstone, std::string_view confirm);

// In the tombstone's transaction of CreateOrg's handle claim: the guards,
// the lock, and the release unless the handle is released already. True
// when it released the handle now.
Result<bool> handOver(Core& c, const Context& ctx, store::Tx& tx, const CreateOrgReq& req);

// Gives the handle back to the tombstone after a failed creation, in a
// transaction of the tombstone's org; rows that don't match change nothing.
Status restoreTombstoneHold(Core& c, const Context& ctx, std::string_view tombstone,
                            std::string_view handle, std::string_view actor);

}  // namespace korvel::core
