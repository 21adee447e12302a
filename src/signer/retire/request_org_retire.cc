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
  MutexLock lock(retireMu());
  OrgRetireResp out;
  std::optional<retireProof> used;
  KORVEL_TRY(s.DB->InOrg(ctx, req.org, [&](store::Tx& tx) -> Status {
    std::optional<retireRow> rec = KORVEL_TRY(readRetire(ctx, tx, req.org));
    if (rec && rec->state == OrgRetireState::kDestroyed)
      return Fail(retireRefuse("{}'s keys are already destroyed", req.org));
    if (rec && rec->state == OrgRetireState::kRequested) {
      if (rec->deletion != b.deletion)
        return Fail(
            retireRefuse("{} already has a deletion in progress ({})", req.org, rec->deletion));
      out = rec->resp(req.org);
      return Ok();
    }
    bool once = KORVEL_TRY(db::SignerOrgDeletionRequestedOnce(
        ctx, tx, {.org_id = req.org, .deletion_id = b.deletion}));
    if (once)
      return Fail(retireRefuse(
          "deletion {} was already requested once: a new deletion needs a new id", b.deletion));
    retireProof p =
        KORVEL_TRY(proveRetire(s, ctx, b, req.org, req.body, req.owner, req.operator_request));
    KORVEL_TRY(useProof(ctx, tx, s, req.org, "retire", p, b.deletion));
    Time at = s.now();
    int64_t started = KORVEL_TRY(db::SignerRequestOrgRetire(ctx, tx,
                                                            {.org_id = req.org,
                                                             .deletion_id = b.deletion,
                                                             .class_ = b.class_,
                                                             .proof = p.name,
                                                             .requested_at = at}));
    if (started != 1) {
      // With no record there was no row to lock: another signer process
      // started a deletion meanwhile. Its record stands; this request,
      // its proof included, is rolled back.
      std::optional<retireRow> now = KORVEL_TRY(readRetire(ctx, tx, req.org));
      return Fail(retireRefuse("{} already has a deletion in progress ({})", req.org,
                               now ? now->deletion : std::string()));
    }
    out = retireRow{.deletion = b.deletion,
                    .class_ = b.class_,
                    .proof = p.name,
                    .state = OrgRetireState::kRequested,
                    .requestedAt = at}
              .resp(req.org);
    used = std::move(p);
    return Ok();
  }));
  if (!used) return out;
  RequestDetail detail{.deletion = out.deletion,
                       .class_ = out.class_,
                       .destroy_after = out.destroy_after,
                       .approval = used->approval,
                       .hash = used->hash};
  KORVEL_TRY(s.audit(ctx, req.org, "RequestOrgRetire", "", "org-retire", req.org, "",
                     json::RawJson{json::Marshal(detail)}));
  return out;
}

}  // namespace korvel::signer
