/*
 * Starts an org's deletion. After parsing, one transaction looks at the existing record, refuses a
 * reused deletion id, proves the request, spends the proof and writes the new record. Repeating
 * the id in progress only returns that record, with no proof check and no audit entry. The audit
 * entry comes after the transaction, from the values it left in the answer and the proof.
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

// The approval and hash are filled only by an Owner's proof and are otherwise left out of the
// JSON.
struct RequestDetail {
  std::string deletion;
  std::string class_;
  Time destroy_after{};
  std::string approval;
  std::string hash;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"approval", "hash"};
};
BOOST_DESCRIBE_STRUCT(RequestDetail, (), (deletion, class_, destroy_after, approval, hash))

}  // namespace

Result<OrgRetireResp> RequestOrgRetire(const Service& s, const Context& ctx,
                                       const OrgRetireReq& req) {
  KORVEL_TRY(s.ready());
  OrgRetireBody b = KORVEL_TRY(parseRetire(req.org, req.body, "retire"));
  const OrgID org_id = KORVEL_TRY(requestOrg(req.org));
  const std::string& org = org_id.Text();
  MutexLock lock(retireMu());
  OrgRetireResp out;
  // Set as the last step of a new request; it tells the code after the transaction whether there
  // is anything to audit.
  std::optional<retireProof> used;
  KORVEL_TRY(s.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    std::optional<retireRow> rec = KORVEL_TRY(readRetire(ctx, tx, org_id));
    if (rec && rec->state == OrgRetireState::kDestroyed)
      return Fail(retireRefuse("{}'s keys are already destroyed", org));
    if (rec && rec->state == OrgRetireState::kRequested) {
      if (rec->deletion != b.deletion)
        return Fail(retireRefuse("{} already has a deletion in progress ({})", org, rec->deletion));
      out = rec->resp(org_id);
      return Ok();
    }
    // Reached with no record or a cancelled one. A cancelled record may be replaced, but its id
    // may not come back: request d1, cancel d1, request d1 again is refused here, while d2 goes
    // on.
    bool once = KORVEL_TRY(db::SignerOrgDeletionRequestedOnce(
        ctx, tx, {.org_id = tx.Org(), .deletion_id = b.deletion}));
    if (once)
      return Fail(retireRefuse(
          "deletion {} was already requested once: a new deletion needs a new id", b.deletion));
    // Comes after the state checks, so a request that they refuse doesn't spend its proof.
    retireProof p =
        KORVEL_TRY(proveRetire(s, ctx, b, org_id, req.body, req.owner, req.operator_request));
    KORVEL_TRY(useProof(ctx, tx, s, org_id, "retire", p, b.deletion));
    // Read once, so that the stored time and the answer's destroy_after rest on the same instant.
    Time at = s.now();
    int64_t started = KORVEL_TRY(db::SignerRequestOrgRetire(ctx, tx,
                                                            {.org_id = tx.Org(),
                                                             .deletion_id = b.deletion,
                                                             .class_ = b.class_,
                                                             .proof = p.name,
                                                             .requested_at = at}));
    if (started != 1) {
      // With no record there was no row to lock: another signer process
      // started a deletion meanwhile. Its record stands; this request,
      // its proof included, is rolled back.
      std::optional<retireRow> now = KORVEL_TRY(readRetire(ctx, tx, org_id));
      return Fail(retireRefuse("{} already has a deletion in progress ({})", org,
                               now ? now->deletion : std::string()));
    }
    // Built from the values just written instead of a second read; resp() adds the waiting time.
    out = retireRow{.deletion = b.deletion,
                    .class_ = b.class_,
                    .proof = p.name,
                    .state = OrgRetireState::kRequested,
                    .requestedAt = at}
              .resp(org_id);
    used = std::move(p);
    return Ok();
  }));
  // No new deletion was started, so the recorded state goes back without an audit entry.
  if (!used) return out;
  RequestDetail detail{.deletion = out.deletion,
                       .class_ = out.class_,
                       .destroy_after = out.destroy_after,
                       .approval = used->approval,
                       .hash = used->hash};
  KORVEL_TRY(s.audit(ctx, org_id, "RequestOrgRetire", "", "org-retire", org, "",
                     json::RawJson{json::Marshal(detail)}));
  return out;
}

}  // namespace korvel::signer
