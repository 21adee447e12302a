/*
 * Cancels an org's pending deletion. The request is parsed before the lock is taken; then one
 * transaction reads the record, checks it, proves the request, spends the proof and marks the
 * record cancelled. An audit entry follows only if this call changed the record.
 */
#include "base/json.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "signer/retire/retire_steps.h"
#include "store/conn.h"
#include "store/db/retire_ops.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// An operator proof has no approval or hash, so both are left out of the JSON when empty.
struct CancelDetail {
  std::string deletion;
  std::string class_;
  std::string approval;
  std::string hash;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"approval", "hash"};
};
BOOST_DESCRIBE_STRUCT(CancelDetail, (), (deletion, class_, approval, hash))

// Who may cancel: the Owners, or the operator ("operator" and "legal").
std::string_view side(std::string_view class_) { return class_ == "owner" ? "owner" : "operator"; }

}  // namespace

Result<OrgRetireResp> CancelOrgRetire(const Service& s, const Context& ctx,
                                      const OrgRetireReq& req) {
  KORVEL_TRY(s.ready());
  OrgRetireBody b = KORVEL_TRY(parseRetire(req.org, req.body, "cancel"));
  const OrgID org_id = KORVEL_TRY(requestOrg(req.org));
  const std::string& org = org_id.Text();
  // Held to the end of the function, so the audit entry is written before another retire operation
  // of this process can start.
  MutexLock lock(retireMu());
  OrgRetireResp out;
  std::optional<retireProof> used;
  KORVEL_TRY(s.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    std::optional<retireRow> rec = KORVEL_TRY(readRetire(ctx, tx, org_id));
    if (!rec) return Fail(retireRefuse("{} has no deletion to cancel", org));
    if (rec->state == OrgRetireState::kDestroyed)
      return Fail(retireRefuse("{}'s keys are destroyed: the deletion can't be cancelled", org));
    if (rec->deletion != b.deletion)
      return Fail(
          retireRefuse("{}'s deletion in progress is {}, not {}", org, rec->deletion, b.deletion));
    // This answers before any proof is asked for, because the first cancel has already spent its
    // own. The id was compared above, so a repeat must still name the recorded deletion.
    if (rec->state == OrgRetireState::kCancelled) {
      out = rec->resp(org_id);
      return Ok();
    }
    // Sides are compared, not classes: "legal" may cancel what "operator" started, but neither may
    // cancel an "owner" deletion.
    if (side(rec->class_) != side(b.class_))
      return Fail(retireRefuse(
          "a deletion started by the {} is cancelled only by the same side (decision 377(4))",
          rec->class_));
    retireProof p =
        KORVEL_TRY(proveRetire(s, ctx, b, org_id, req.body, req.owner, req.operator_request));
    // Spent in the same transaction as the state change, so a failure below gives the proof back.
    KORVEL_TRY(useProof(ctx, tx, s, org_id, "cancel", p, b.deletion));
    int64_t n = KORVEL_TRY(db::SignerDecideOrgRetire(
        ctx, tx,
        {.org_id = tx.Org(), .state = "cancelled", .decided_at = s.now(), .destroyed = {}}));
    if (n != 1) return Fail(fmt::format("signer: {}'s deletion record changed {} rows", org, n));
    rec->state = OrgRetireState::kCancelled;
    out = rec->resp(org_id);
    used = std::move(p);
    return Ok();
  }));
  // Unset means that the record was already cancelled: nothing was written, so nothing is audited.
  if (!used) return out;
  CancelDetail detail{
      .deletion = b.deletion, .class_ = b.class_, .approval = used->approval, .hash = used->hash};
  KORVEL_TRY(s.audit(ctx, org_id, "CancelOrgRetire", "", "org-retire", org, "",
                     json::RawJson{json::Marshal(detail)}));
  return out;
}

}  // namespace korvel::signer
