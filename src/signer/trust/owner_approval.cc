/*
 * Decides whether a passkey approval lets an operation use an org's anchor, and gives callers the
 * queries they need around that decision. verifyOwner checks the approval's own fields, then asks
 * whether the approval was used, then checks the assertion, fetching the credential through
 * ownerCredential, and last stores the new sign count. Nothing here marks an approval as spent:
 * the operation that acts on it has to write the audit row. lockOwners works in the caller's
 * transaction, while the other functions open their own.
 */
#include "signer/trust/owner_approval.h"

#include <chrono>

#include "auth/passkey.h"
#include "base/approval_kind.h"
#include "base/gotext.h"
#include "base/timefmt.h"
#include "protocol/envelope.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/owner_credentials.h"
#include "store/db/users.h"
#include "store/db/xact_lock.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

constexpr auto kMaxApprovalAhead = std::chrono::hours(2);
constexpr size_t kMaxApprovalBodies = 16;

// The assertion's credential as an Owner credential of the org, with the
// handle of the passkey of that id when the person's passkey is known.
Result<std::optional<auth::Credential>> ownerCredential(const Service& s, const Context& ctx,
                                                        const OrgID& org_id,
                                                        std::span<const uint8_t> id) {
  const std::string_view org = org_id;
  Bytes cred_id(id.begin(), id.end());
  std::optional<db::OwnerCredential> row;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto r = db::SignerOwnerCredential(ctx, tx, {.org_id = org_id, .credential_id = cred_id});
    // Finding no row isn't a store failure: row stays empty and the refusal is worded after the
    // transaction. Other errors go back unchanged.
    if (!r && Is(r.error(), store::kErrNoRows)) return Ok();
    row = KORVEL_TRY(std::move(r));
    return Ok();
  }));
  if (!row)
    return Fail(ownerRefuse("the assertion's credential isn't an Owner credential of this org"));
  std::optional<db::Passkey> pk;
  KORVEL_TRY(s.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    auto r = db::GetPasskey(ctx, tx, cred_id);
    if (!r && Is(r.error(), store::kErrNoRows)) return Ok();
    pk = KORVEL_TRY(std::move(r));
    return Ok();
  }));
  // An absent passkey row isn't a refusal; the credential is then returned with an empty handle.
  if (pk && pk->user_id != row->user_id)
    return Fail(ownerRefuse("the assertion's passkey belongs to another person"));
  // The key and the count come from the Owner credential row, so the assertion is checked against
  // what was bound for this org and not against the passkeys table.
  return auth::Credential{.ID = row->credential_id,
                          .PublicKey = row->public_key,
                          .SignCount = static_cast<uint32_t>(row->sign_count),
                          .UserID = row->user_id,
                          .UserHandle = pk && pk->user_handle ? *pk->user_handle : Bytes{}};
}

}  // namespace

Result<std::string> verifyOwner(const Service& s, const Context& ctx, const OrgID& org_id,
                                const std::optional<auth::OwnerApproval>& a,
                                std::span<const uint8_t> body) {
  const std::string_view org = org_id;
  if (!a || a->assertion.empty())
    return Fail(ownerRefuse("this operation needs an Owner passkey approval"));
  Result<ApprovalKind> kind = ParseEnum<ApprovalKind>(a->kind);
  // !kind is tested before *kind is read. An empty id is refused since the single-use queries
  // below find an approval by its id.
  if (a->org != org || !kind || *kind != ApprovalKind::kAnchorUse || a->id.empty())
    return Fail(
        ownerRefuse("the approval is for {}/{}, not anchor use in {}", a->org, a->kind, org));
  Time now = s.now();
  if (now >= a->not_after)
    return Fail(ownerRefuse("the approval expired at {}", FormatRFC3339(a->not_after)));
  // Exactly two hours ahead still passes: at 12:00 an expiry of 14:00 is accepted and one a
  // microsecond later is refused.
  if (a->not_after - now > kMaxApprovalAhead)
    return Fail(ownerRefuse("the approval's expiry is more than {} away",
                            FormatDuration(kMaxApprovalAhead)));
  if (a->hashes.empty() || a->hashes.size() > kMaxApprovalBodies)
    return Fail(ownerRefuse("an approval names 1 to 16 bodies"));
  // The hash is computed from the body at hand, so the approval has to name the very bytes the
  // caller passes in.
  std::string hash = protocol::BodyHash(body);
  if (!a->Covers(hash)) return Fail(ownerRefuse("the approval doesn't name this body"));

  bool used = false, seen = false;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // used asks about this approval with this body's hash, seen about the approval with any body.
    // When an approval names two bodies and one is signed, the call for the other has used false
    // and seen true.
    used = KORVEL_TRY(db::SignerApprovalUsed(
        ctx, tx, {.org_id = std::string(org), .column2 = a->id, .column3 = hash}));
    seen =
        KORVEL_TRY(db::SignerApprovalSeen(ctx, tx, {.org_id = std::string(org), .column2 = a->id}));
    return Ok();
  }));
  if (used) return Fail(ownerRefuse("approval {} already signed this body", a->id));

  // The lookup's own failures (its refusals, a store error) come back as
  // they are; only the assertion check's own refusals are reworded.
  std::optional<Error> lookup_err;
  auth::CredentialLookup lookup =
      [&](std::span<const uint8_t> id) -> Result<std::optional<auth::Credential>> {
    auto c = ownerCredential(s, ctx, org_id, id);
    if (!c) lookup_err = c.error();
    return c;
  };
  auth::RP rp = PasskeyRP(s.Cfg.RP);
  Digest challenge = auth::ApprovalChallenge(*a);
  // A second body brings the same assertion, and so the same sign counter that the first body
  // already stored. VerifyAssertionSeen lets that equal counter pass; a lower one is still
  // refused.
  auto verify = seen ? auth::VerifyAssertionSeen : auth::VerifyAssertion;
  auto as = verify(rp.id, rp.origins, a->assertion, lookup, challenge);
  if (!as) {
    if (lookup_err) return Fail(*lookup_err);
    // The text goes in as an argument, so braces in it aren't read as format fields.
    return Fail(ownerRefuse("{}", as.error().text()));
  }
  if (!as->UV) return Fail(ownerRefuse("user verification is required"));
  // Runs after the checks have passed, so a refused assertion leaves the stored count alone. If
  // the write fails, its error is returned in place of the user id.
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) {
    return db::SignerSetOwnerCount(ctx, tx,
                                   {.org_id = org_id,
                                    .credential_id = as->Credential.ID,
                                    .sign_count = static_cast<int64_t>(as->NewCount)});
  }));
  return as->Credential.UserID;
}

Result<AlreadyDone> alreadyDone(const Service& s, const Context& ctx, const OrgID& org_id,
                                std::string_view approval_id, std::string_view body_hash,
                                const std::optional<Bytes>& credential_id) {
  const std::string_view org = org_id;
  AlreadyDone out;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out.used = KORVEL_TRY(db::SignerApprovalUsed(ctx, tx,
                                                 {.org_id = std::string(org),
                                                  .column2 = std::string(approval_id),
                                                  .column3 = std::string(body_hash)}));
    // The row is looked up for a used approval alone. If the credential is gone by then, used
    // stays true and row stays empty, so callers must test the two separately.
    if (!out.used || !credential_id) return Ok();
    auto r =
        db::SignerOwnerCredential(ctx, tx, {.org_id = org_id, .credential_id = *credential_id});
    if (!r && Is(r.error(), store::kErrNoRows)) return Ok();
    out.row = KORVEL_TRY(std::move(r));
    return Ok();
  }));
  return out;
}

Result<int64_t> countOwners(const Service& s, const Context& ctx, const OrgID& org_id) {
  const std::string_view org = org_id;
  int64_t n = 0;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // This is a snapshot from a transaction of its own; it doesn't hold back later changes to the
    // rows.
    n = KORVEL_TRY(db::SignerCountOwnerCredentials(ctx, tx, org_id));
    return Ok();
  }));
  return n;
}

Status lockOwners(const Context& ctx, store::Tx& tx, const OrgID& org_id) {
  const std::string_view org = org_id;
  // The org id is part of the lock's name, as in "owner-bind:org_a". Take the lock before the
  // reads that a change relies on, or another change can come in between.
  KORVEL_TRY(db::XactLock(ctx, tx, "owner-bind:" + std::string(org)));
  return Ok();
}

}  // namespace korvel::signer
