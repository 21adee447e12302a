/*
 * Resolves a trigger's handle to an org id, then reads that org's deletion record to decide
 * whether the op may go ahead. The id comes first because the record is read in the org's own
 * scope. Callers pass an op already known to be "upsert" or "remove"; both functions compare
 * against these words.
 */
#include "signer/dns/retire_check.h"

#include <fmt/format.h>

#include <optional>

#include "base/gotext.h"
#include "base/timefmt.h"
#include "signer/allocator/fold.h"
#include "store/db/dns_triggers.h"

namespace korvel::signer {

Result<std::string> delegationOrg(const Service& s, const Context& ctx, std::string_view handle,
                                  std::string_view op) {
  const std::string q = Quote(handle);
  // With allocator state present the folded log is the sole source: a failed fold or an unknown
  // handle is refused, with no fallback to stored statements.
  if (s.Alloc) {
    Result<RegistryFold> f = foldMirror(s, ctx);
    if (!f)
      return Fail(Error::Prefix(
          fmt::format("signer: delegation trigger for {} refused: the registry doesn't fold", q),
          f.error()));
    auto it = f->state.handles.find(std::string(handle));
    if (it == f->state.handles.end())
      return Fail(fmt::format(
          "signer: delegation trigger for {} refused: no such org in the verified registry", q));
    return it->second;
  }
  if (op == "remove")
    return Fail(fmt::format(
        "signer: delegation remove for {} refused: it needs the verified registry (Korvel's "
        "instance)",
        q));
  std::vector<std::string> ids;
  KORVEL_TRY(s.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    ids = KORVEL_TRY(store::db::SignerHandleOrgIDs(ctx, tx, std::string(handle)));
    return Ok();
  }));
  // Zero ids and several are both refused, since guessing an org could consult the wrong deletion
  // record.
  if (ids.size() != 1)
    return Fail(
        fmt::format("signer: delegation trigger for {} refused: the registry names {} orgs "
                    "for it",
                    q, ids.size()));
  return ids.front();
}

Status delegationRetireCheck(const Service& s, const Context& ctx, std::string_view handle,
                             std::string_view op) {
  std::string org = KORVEL_TRY(delegationOrg(s, ctx, handle, op));
  std::optional<store::db::SignerOrgRetireRequestedRow> row;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<store::db::SignerOrgRetireRequestedRow> r =
        store::db::SignerOrgRetireRequested(ctx, tx, org);
    // No row is a normal answer and leaves row empty; another error ends the check.
    if (r)
      row = std::move(*r);
    else if (!Is(r.error(), store::kErrNoRows))
      return Fail(r.error());
    return Ok();
  }));
  // A record alone isn't enough: its state must freeze the org, which a cancelled one doesn't.
  bool deleting = row && RetireFreezes(row->state);
  const std::string q = Quote(handle);
  if (op == "upsert" && deleting)
    return Fail(
        fmt::format("signer: delegation upsert for {} refused: the org is being deleted", q));
  if (op == "remove" && !deleting)
    return Fail(fmt::format(
        "signer: delegation remove for {} refused: the signer holds no deletion of it (decision "
        "378(4))",
        q));
  if (op == "remove") {
    // row is set here, as a remove without a deletion has returned above. A request on the 1st at
    // noon is due on the 15th at noon, and that instant passes.
    Time due = row->requested_at + kDelegationRemoveWait;
    if (s.now() < due)
      return Fail(
          fmt::format("signer: delegation remove for {} refused until {}", q, FormatRFC3339(due)));
  }
  return Ok();
}

}  // namespace korvel::signer
