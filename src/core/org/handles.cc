/*
 * Moves a handle from a deleted org to its successor, and back again when the creation fails.
 * handOver runs recreateGuards, takes the lock on the handle's name and then calls releaseInTx,
 * which asks releaseBlocked before it writes. These steps run in a transaction the caller opened,
 * so an error has to be returned out of it for earlier writes to be undone; restoreTombstoneHold
 * opens its own. The state they share is in the database: the org row's release time and the
 * directory row's handle, which change together.
 */
#include "core/org/handles.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/ids.h"
#include "base/org_status.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/org/create.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/handles.h"
#include "store/db/org_lifecycle.h"
#include "store/db/orgs.h"
#include "store/db/settings.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

// The read follows the lock, so a caller checks the row as it stands while held, not a copy taken
// before waiting for another holder.
Result<db::Org> lockOrgRow(const Context& ctx, store::Tx& tx, const OrgID& org) {
  std::string id(org);
  if (auto locked = db::LockOrgSettings(ctx, tx, id); !locked) {
    if (Is(locked.error(), store::kErrNoRows))
      return Fail(Error::Wrap(kErrNotFound, fmt::format("org {}", id)));
    return Fail(locked.error());
  }
  return db::GetOrg(ctx, tx, org);
}

Status releaseBlocked(Core&, const Context& ctx, store::Tx& tx, const db::Org& org) {
  // Unregistered is the one state that passes; pending and registered are both refused.
  if (org.registry_state != RegistryState::kUnregistered)
    return Fail(
        Refusef("{} is {} in the registry: its handle stays held until the registry can free it "
                "(decision 386)",
                org.handle, org.registry_state));
  // The row's id, of its form as the store read it.
  const OrgID id = KORVEL_TRY(ids::Known<OrgID>("org id", org.id));
  // Both keys matter: a statement belongs to an org id, while a delegation can be found by its
  // handle.
  db::ReleaseBlocksRow blocks =
      KORVEL_TRY(db::GetReleaseBlocks(ctx, tx, {.org_id = id, .handle = org.handle}));
  if (blocks.statements > 0)
    return Fail(Refusef(
        "the registry holds {} statement(s) for {}: its handle stays held until the registry "
        "can free it (decision 386)",
        blocks.statements, org.handle));
  if (blocks.delegated)
    return Fail(Refusef(
        "{}'s DNS zone is still delegated: its handle stays held until the purge removes the "
        "delegation (decision 378(4))",
        org.handle));
  return Ok();
}

// The blocking check comes before any write. A failure after the release time is set counts on the
// caller's transaction rolling back.
Status releaseInTx(Core& c, const Context& ctx, store::Tx& tx, std::string_view actor,
                   std::string_view operator_request, const db::Org& org) {
  KORVEL_TRY(releaseBlocked(c, ctx, tx, org));
  const OrgID id = KORVEL_TRY(ids::Known<OrgID>("org id", org.id));
  KORVEL_TRY(db::SetOrgHandleReleased(ctx, tx, id));
  int64_t n = KORVEL_TRY(db::ForgetDirectoryHandle(ctx, tx, {.org_id = id, .handle = org.handle}));
  // Zero rows means the directory holds another handle or none for this org. Failing here keeps
  // the org row from saying "released" on its own.
  if (n != 1)
    return Fail(Error::New(
        fmt::format("core: the directory doesn't hold {} for org {}", org.handle, org.id)));
  boost::json::object detail{{"handle", org.handle},
                             {"operator_request", std::string(operator_request)}};
  AuditJSON(ctx, tx, actor, "org.handle.release", org.id, boost::json::serialize(detail));
  return Ok();
}

Result<SignerRetire> signerRetireState(Core&, const Context& ctx, store::Tx& tx, const OrgID& org) {
  auto row = db::GetSignerRetireState(ctx, tx, org);
  if (!row) {
    // No row is an answer here, not a failure: the state stays empty and the caller decides what
    // that means.
    if (Is(row.error(), store::kErrNoRows)) return SignerRetire{};
    return Fail(row.error());
  }
  return SignerRetire{.state = row->state, .deletion_id = row->deletion_id};
}

Result<db::Org> recreateGuards(Core& c, const Context& ctx, store::Tx& tx,
                               std::string_view tombstone, std::string_view confirm) {
  // The transaction is the tombstone's, so the store took its id.
  const OrgID id = KORVEL_TRY(ids::Known<OrgID>("org id", tombstone));
  db::Org org = KORVEL_TRY(lockOrgRow(ctx, tx, id));
  // Compared before the status, so a wrong handle is reported first, whatever state the org is in.
  if (confirm != org.handle)
    return Fail(Refusef("--confirm must be the deleted org's handle ({})", org.handle));
  if (org.status != OrgStatus::kDeleted)
    return Fail(Refusef(
        "{} is {}: only a deleted org is recreated (delete it, or abandon a never-used one, "
        "first)",
        org.handle, org.status));
  SignerRetire retire = KORVEL_TRY(signerRetireState(c, ctx, tx, id));
  // A missing retire and one that doesn't freeze the keys, such as a cancelled one, are refused
  // alike.
  if (!retire.state || !RetireFreezes(*retire.state))
    return Fail(Refusef(
        "the signer holds no retire for {}'s keys (\"{}\"): send org-delete for it first, so "
        "its old keys sign nothing (decision 379)",
        org.handle, retire.state));
  auto after = db::GetRecreateAfter(ctx, tx, id);
  // A deleted org without a deletion row ends here with a plain error, not a refusal.
  if (!after) return Fail(Error::Prefix(fmt::format("{}'s deletion", org.handle), after.error()));
  if (after->future)
    return Fail(Refusef(
        "{} may be recreated after {} (24 hours after its deletion started: its import keys "
        "expire)",
        org.handle, FormatRFC3339(after->after)));
  return org;
}

Result<bool> handOver(Core& c, const Context& ctx, store::Tx& tx, const CreateOrgReq& req) {
  // The requested handle serves as the confirmation, so a new org can take over just the handle
  // its tombstone had.
  db::Org org = KORVEL_TRY(recreateGuards(c, ctx, tx, req.FromTombstone, req.handle));
  KORVEL_TRY(db::LockOrgHandleName(ctx, tx, req.handle));
  // False tells the caller that nothing was given back now, so a later failure has no hold to
  // restore.
  if (org.handle_released_at) return false;
  KORVEL_TRY(releaseInTx(c, ctx, tx, req.Actor, req.OperatorRequest, org));
  return true;
}

Status restoreTombstoneHold(Core& c, const Context& ctx, std::string_view tombstone,
                            std::string_view handle, std::string_view actor) {
  std::string id(tombstone);
  std::string h(handle);
  return c.DB->InOrg(ctx, id, [&](store::Tx& tx) -> Status {
    // The name is locked before either row changes, and both changes share this transaction, so
    // the org and the directory agree again at commit.
    KORVEL_TRY(db::LockOrgHandleName(ctx, tx, h));
    KORVEL_TRY(db::UnreleaseOrgHandle(ctx, tx, {.org_id = tx.Org(), .handle = h}));
    KORVEL_TRY(db::RestoreDirectoryHandle(ctx, tx, {.org_id = tx.Org(), .handle = h}));
    boost::json::object detail{{"handle", h}, {"why", "the recreate failed"}};
    AuditJSON(ctx, tx, actor, "org.handle.restore", id, boost::json::serialize(detail));
    return Ok();
  });
}

}  // namespace korvel::core
