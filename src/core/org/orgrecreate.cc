/*
 * Puts a new org in a deleted one's place. RecreateOrg first refuses a blank reason or ticket,
 * then checkTombstone reads and guards the tombstone in a transaction of its own. The row it
 * returns supplies the handle and the default IPv4 range, either for a dry-run answer or for
 * CreateOrg, which is given the tombstone's id so that it can take the handle over. After a
 * creation, a failed instance line leads to an alarm or a log record, not to an error for the
 * caller.
 */
#include "core/org/orgrecreate.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "core/core.h"
#include "core/org/create.h"
#include "core/org/handles.h"
#include "core/org/orgdelete_records.h"
#include "core/ports/integrations.h"
#include "core/service/errors.h"
#include "store/db/instance.h"
#include "store/db/models_orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The instance line's detail.
struct recreateDetail {
  std::string tombstone;
  std::string handle;
  std::optional<std::string> v4_prefix;  // the new org's range, or null
  std::string reason;
  std::string ticket;
  std::string operator_request;
};
BOOST_DESCRIBE_STRUCT(recreateDetail, (),
                      (tombstone, handle, v4_prefix, reason, ticket, operator_request))

// The guards of the check transaction: the tombstone's, then whatever
// still holds its handle, in the instance directory or outside control.
Result<db::Org> checkTombstone(Core& c, const Context& ctx, const RecreateOrgReq& req) {
  // Filled inside the callback, which can return a status but not the row. The dereference at the
  // end is reached when the transaction succeeded, and by then the row is set.
  std::optional<db::Org> org;
  KORVEL_TRY(c.DB->InOrg(ctx, req.Tombstone, [&](store::Tx& tx) -> Status {
    org = KORVEL_TRY(recreateGuards(c, ctx, tx, req.Tombstone, req.Confirm));
    // While the tombstone still holds its handle, releaseBlocked alone decides; the directory
    // lookup below is for a handle already released.
    if (!org->handle_released_at) return releaseBlocked(c, ctx, tx, *org);
    auto holder = db::GetOrgHandle(ctx, tx, org->handle);
    // No row means that nobody has the handle, so the tombstone passes. Another lookup error is
    // passed on and not taken for a free handle.
    if (!holder) return Is(holder.error(), store::kErrNoRows) ? Ok() : Status(Fail(holder.error()));
    return Fail(Error::Wrap(kErrConflict, fmt::format("handle {} is org {}'s now",
                                                      Quote(org->handle), holder->org_id)));
  }));
  return *org;
}

}  // namespace

Result<Recreated> RecreateOrg(Core& c, const Context& ctx, const RecreateOrgReq& req) {
  if (IsBlank(req.Reason) || IsBlank(req.Ticket))
    return Fail(Refusef("a recreate needs --reason and --ticket"));
  db::Org tomb = KORVEL_TRY(checkTombstone(c, ctx, req));
  // A range in the request wins over the tombstone's; with neither, the new org is asked for
  // without one.
  std::optional<IPPrefix> v4 = req.V4Prefix ? req.V4Prefix : tomb.v4_prefix;

  if (store::IsDryRun(ctx)) {
    RecreateCheck check{.tombstone = tomb.id, .handle = tomb.handle, .state = "would recreate"};
    if (v4) {
      IPPrefix masked = v4->Masked();
      KORVEL_TRY(v4FreeExcept(c, ctx, masked, ""));
      check.v4_prefix = masked.String();
    }
    return Recreated{check};
  }

  // A failed creation returns here, before the instance line, so it leaves no org.recreate line
  // behind.
  OrgInfo info = KORVEL_TRY(CreateOrg(c, ctx,
                                      CreateOrgReq{.handle = tomb.handle,
                                                   .display_name = req.DisplayName,
                                                   .v4_prefix = v4,
                                                   .migrated_from = req.MigratedFrom,
                                                   .Actor = req.Actor,
                                                   .Pending = true,
                                                   .FromTombstone = tomb.id,
                                                   .OperatorRequest = req.OperatorRequest}));

  recreateDetail detail{.tombstone = tomb.id,
                        .handle = tomb.handle,
                        .reason = req.Reason,
                        .ticket = req.Ticket,
                        .operator_request = req.OperatorRequest};
  // Taken from the created org and not from the request, so the line records the range that the
  // org got.
  if (info.v4_prefix) detail.v4_prefix = info.v4_prefix->String();
  // The recreate stands whatever happens to its instance line.
  if (Status st = instanceAudit(c, ctx, req.Actor, "org.recreate", info.id, detail); !st) {
    // The same text serves both ways out: the log gets it when Alarm answers false.
    std::string msg =
        fmt::format("{} was recreated from {}, but its instance audit line failed: {}", tomb.handle,
                    tomb.id, st.error().text());
    // CreateOrg made the id, so it is of its form.
    if (!c.Integrations->Alarm(ctx, OrgID::Parse(info.id), "org-recreate-audit", msg))
      LogRecord("ERROR", "core: " + msg, {});
  }
  return Recreated{std::move(info)};
}

}  // namespace korvel::core
