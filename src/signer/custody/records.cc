/*
 * Reads, inserts and updates signer key rows, each call passing its query as a lambda to scope,
 * which runs it in an org's transaction or the instance's. GetKey takes the org from the context,
 * the writing calls from the record or an argument. A successful read also feeds Known, which can
 * stand in for the database later.
 */
#include "signer/custody/records.h"

#include <fmt/format.h>

#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

Status StoreRecords::scope(const Context& ctx, const std::optional<OrgID>& org,
                           const store::TxFunc& work) const {
  return org ? DB->InOrg(ctx, *org, work) : DB->InInstance(ctx, work);
}

Result<KeyRecord> StoreRecords::GetKey(const Context& ctx, std::string_view ref) {
  std::optional<db::SignerKey> row;
  const std::optional<OrgID> org = ActingOrg(ctx);
  Status st = scope(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(db::SignerGetKey(ctx, tx, std::string(ref)));
    return Ok();
  });
  // Known answers under three conditions together: the failure is an outage, no org is acting, and
  // the ref was read before. Otherwise the error goes on to the next line, so a missing row still
  // ends as kErrNoSuchKey.
  if (!st && Known && store::Unavailable(st.error()) && !org)
    if (std::optional<KeyRecord> known = Known->Record(ref)) return *known;
  if (!st) return Fail(Is(st.error(), store::kErrNoRows) ? kErrNoSuchKey : st.error());
  // Null columns become empty values here, and a null org_id becomes no org, the reverse of what
  // PutKey writes.
  KeyRecord rec{.Ref = row->ref,
                .Org = KORVEL_TRY(ids::KnownOrNone<OrgID>("org id", row->org_id.value_or(""))),
                .Class = row->class_,
                .Backend = row->backend,
                .Public = row->public_,
                .Sealed = row->sealed.value_or(Bytes{}),
                .TransitPath = row->transit_path.value_or(""),
                .EscrowRef = row->escrow_ref};
  if (Known) Known->RememberRecord(rec);
  return rec;
}

Status StoreRecords::PutKey(const Context& ctx, const KeyRecord& r) {
  return scope(ctx, r.Org, [&](store::Tx& tx) -> Status {
    // An empty Sealed is stored as null for the transit backend alone; for another backend it goes
    // in as empty bytes. An empty TransitPath is null for every backend.
    return db::SignerInsertKey(
        ctx, tx,
        {.ref = r.Ref,
         .org_id = r.Org ? std::optional(r.Org->Text()) : std::nullopt,
         .class_ = r.Class,
         .backend = r.Backend,
         .public_ = r.Public,
         .sealed =
             r.Sealed.empty() && r.Backend == "transit" ? std::nullopt : std::optional(r.Sealed),
         .transit_path = r.TransitPath.empty() ? std::nullopt : std::optional(r.TransitPath),
         .escrow_ref = r.EscrowRef});
  });
}

Status StoreRecords::SetEscrowRef(const Context& ctx, const std::optional<OrgID>& org,
                                  std::string_view ref, std::string_view escrow_ref) {
  return scope(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t n = KORVEL_TRY(db::SignerSetEscrowRef(
        ctx, tx, {.ref = std::string(ref), .escrow_ref = std::string(escrow_ref)}));
    // Zero rows also covers a ref that exists in another scope, since the update doesn't see it.
    if (n != 1) return Fail(fmt::format("signer: escrow_ref of {}: no such record", ref));
    return Ok();
  });
}

Status StoreRecords::ResealKey(const Context& ctx, const KeyRecord& r) {
  return scope(ctx, r.Org, [&](store::Tx& tx) -> Status {
    // The public key is passed to be matched, not changed: a record with the right ref but another
    // key updates zero rows and fails below.
    int64_t n = KORVEL_TRY(db::SignerResealKey(ctx, tx,
                                               {.ref = r.Ref,
                                                .public_ = r.Public,
                                                .backend = r.Backend,
                                                .sealed = r.Sealed,
                                                .escrow_ref = r.EscrowRef}));
    if (n != 1)
      return Fail(fmt::format("signer: re-seal {}: no record with that ref and public key", r.Ref));
    return Ok();
  });
}

}  // namespace korvel::signer
