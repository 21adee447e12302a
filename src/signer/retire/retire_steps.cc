/*
 * The steps shared by the retire operations: parsing the signed body, proving who asked, spending
 * the proof, and reading the record under a lock. Request and cancel call them in the order
 * parseRetire, readRetire, proveRetire, useProof, the last three inside one transaction. Destroy
 * uses only the lock and the record.
 */
#include "signer/retire/retire_steps.h"

#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "signer/trust/owner_approval.h"
#include "store/conn.h"
#include "store/db/retire_ops.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::OrgRetireBody);

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The members of an operator request's args that a deletion step reads.
struct RetireArgs {
  // A missing org stays empty and then fails the comparison with the request's org.
  std::string org;
  std::string class_;
};
BOOST_DESCRIBE_STRUCT(RetireArgs, (), (org, class_))

// The operator request op a deletion step needs.
std::string_view operatorOp(std::string_view op) {
  return op == "retire" ? "org-delete" : "org-delete-cancel";
}

// Finds the named request in a fresh list and checks its op, expiry and args against the body. A
// failed read of the list is turned into a refusal that carries the reader's text.
Result<retireProof> proveByOperator(const Service& s, const Context& ctx, const OrgRetireBody& b,
                                    const OrgID& org_id,
                                    const std::optional<auth::OwnerApproval>& owner,
                                    std::string_view id) {
  const std::string_view org = org_id;
  if (owner)
    return Fail(retireRefuse(
        "an {} deletion is proved by an operator request, not an Owner approval", b.class_));
  if (!s.OperatorRequests)
    return Fail(
        retireRefuse("this signer can't verify an operator request: no operator_requests reader is "
                     "configured (decision 379(2))"));
  if (id.empty())
    return Fail(retireRefuse("an {} deletion needs the operator request id", b.class_));
  auto list = s.OperatorRequests->Requests(ctx);
  if (!list) return Fail(retireRefuse("reading the operator requests: {}", list.error().text()));
  const OperatorRequest* r = nullptr;
  for (const OperatorRequest& x : *list)
    if (x.id == id) {
      // Points into the list, which has to stay alive until the end of the function. If an id
      // occurs twice, the first one counts.
      r = &x;
      break;
    }
  if (!r) return Fail(retireRefuse("no operator request {}", id));
  std::string_view need = operatorOp(b.op);
  if (r->op != need)
    return Fail(retireRefuse("operator request {} is {}, not {}", id, Quote(r->op), Quote(need)));
  // The expiry is exclusive: a request with not_after 12:00:00 is already refused at 12:00:00.
  if (s.now() >= r->not_after)
    return Fail(retireRefuse("operator request {} expired at {}", id, FormatRFC3339(r->not_after)));
  RetireArgs args;
  // The test for the brace turns away null, arrays and strings before they are decoded.
  if (!r->args || !r->args->text.starts_with('{') || !json::Unmarshal(r->args->text, &args))
    return Fail(retireRefuse("operator request {}: args aren't an object naming the org", id));
  // Args without a class stand for "operator", so a "legal" deletion must be named as such in the
  // operator request.
  if (args.class_.empty()) args.class_ = "operator";
  if (args.org != org || args.class_ != b.class_)
    return Fail(retireRefuse("operator request {} is for {} ({}), not {} ({})", id, args.org,
                             args.class_, b.org, b.class_));
  std::string name = "pim:" + std::string(id);
  // Name and key are the same here, for example "pim:r1"; approval and hash stay empty.
  return retireProof{.name = name, .key = name};
}

}  // namespace

// One mutex for the process, made on first use. It doesn't hold back other signer processes; for
// those the row lock in readRetire and the row counts of the updates matter.
Mutex& retireMu() {
  static Mutex mu;
  return mu;
}

Result<OrgRetireBody> parseRetire(const std::optional<OrgID>& org, std::span<const uint8_t> body,
                                  std::string_view op) {
  OrgRetireBody b;
  if (Status st = protocol::DecodeStrict(body, kOwnerBodyLimit, &b); !st)
    return Fail(retireRefuse("body: {}", st.error().text()));
  // The op inside the body must match the operation called, so a body approved for "retire" can't
  // be used to cancel, nor the other way round.
  if (b.pv != 1 || !ids::TextIs(b.org, org) || b.op != op || b.deletion.empty())
    return Fail(retireRefuse("the body isn't a {} of {}", op, org));
  // Later code relies on these three values: whatever isn't "owner" is sent to the operator's
  // proof.
  if (b.class_ != "owner" && b.class_ != "operator" && b.class_ != "legal")
    return Fail(retireRefuse("unknown class {}", Quote(b.class_)));
  return b;
}

// The class picks the kind of proof, and a request that brings the other kind is refused instead
// of having it ignored.
Result<retireProof> proveRetire(const Service& s, const Context& ctx, const OrgRetireBody& b,
                                const OrgID& org, std::span<const uint8_t> body,
                                const std::optional<auth::OwnerApproval>& owner,
                                std::string_view operator_request) {
  if (b.class_ != "owner") return proveByOperator(s, ctx, b, org, owner, operator_request);
  if (!operator_request.empty())
    return Fail(retireRefuse(
        "an Owner's deletion is proved by the Owner's approval, not an operator request"));
  // Checked over the bytes as received, not over a new encoding of the parsed body.
  KORVEL_TRY(verifyOwner(s, ctx, org, owner, body));
  std::string hash = protocol::BodyHash(body);
  std::string name = "owner-approval:" + owner->id;
  // The record keeps the short name, "owner-approval:a1"; what is spent is the key, which also has
  // the body's hash after another colon.
  return retireProof{.name = name, .key = name + ":" + hash, .approval = owner->id, .hash = hash};
}

// Records the proof's key as used, and takes zero rows to mean that it was there before. It must
// run in the transaction that changes the deletion record: if that fails, the use is undone and
// the same proof can be tried again.
Status useProof(const Context& ctx, store::Tx& tx, const Service& s, const OrgID& org_id,
                std::string_view op, const retireProof& p, std::string_view deletion) {
  int64_t n = KORVEL_TRY(db::SignerUseOrgRetireProof(ctx, tx,
                                                     {.org_id = org_id,
                                                      .proof = p.key,
                                                      .op = std::string(op),
                                                      .deletion_id = std::string(deletion),
                                                      .used_at = s.now()}));
  if (n == 0) return Fail(retireRefuse("proof {} was already used", p.key));
  return Ok();
}

// The destruction time is derived on each answer and isn't a field of the row, so changing
// kRetireWait also moves it for deletions already requested.
OrgRetireResp retireRow::resp(const OrgID& org_id) const {
  return OrgRetireResp{.org = org_id,
                       .deletion = deletion,
                       .class_ = class_,
                       .state = state,
                       .requested_at = requestedAt,
                       .destroy_after = requestedAt + kRetireWait,
                       .destroyed = destroyed};
}

// Reads the record and locks its row, so a second process waits until this transaction ends.
// Without a row there is nothing to lock, which is why the request step also checks how many rows
// it wrote.
Result<std::optional<retireRow>> readRetire(const Context& ctx, store::Tx& tx,
                                            const OrgID& org_id) {
  const std::string_view org = org_id;
  auto r = db::SignerLockOrgRetire(ctx, tx, std::string(org));
  // No row is a normal answer, an empty optional; other errors are passed on by the next line.
  if (!r && Is(r.error(), store::kErrNoRows)) return std::optional<retireRow>{};
  db::SignerOrgRetireRow row = KORVEL_TRY(std::move(r));
  return std::optional<retireRow>{retireRow{.deletion = std::move(row.deletion_id),
                                            .class_ = std::move(row.class_),
                                            .proof = std::move(row.proof),
                                            .state = row.state,
                                            .requestedAt = row.requested_at,
                                            .destroyed = std::move(row.destroyed)}};
}

}  // namespace korvel::signer
