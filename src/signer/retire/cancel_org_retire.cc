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
  MutexLock lock(retireMu());
  OrgRetireResp out;
  std::optional<retireProof> used;
  KORVEL_TRY(s.DB->InOrg(ctx, req.org, [&](store::Tx& tx) -> Status {
    std::optional<retireRow> rec = KORVEL_TRY(readRetire(ctx, tx, req.org));
    if (!rec) return Fail(retireRefuse("{} has no deletion to cancel", req.org));
    if (rec->state == OrgRetireState::kDestroyed)
      return Fail(
          retireRefuse("{}'s keys are destroyed: the deletion can't be cancelled", req.org));
    if (rec->deletion != b.deletion)
      return Fail(retireRefuse("{}'s deletion in progress is {}, not {}", req.org, rec->deletion,
                               b.deletion));
    if (rec->state == OrgRetireState::kCancelled) {
      out = rec->resp(req.org);
      return Ok();
    }
    if (side(rec->class_) != side(b.class_))
      return Fail(retireRefuse(
          "a deletion started by the {} is cancelled only by the same side (decision 377(4))",
          rec->class_));
    retireProof p =
        KORVEL_TRY(proveRetire(s, ctx, b, req.org, req.body, req.owner, req.operator_request));
    KORVEL_TRY(useProof(ctx, tx, s, req.org, "cancel", p, b.deletion));
    int64_t n = KORVEL_TRY(db::SignerDecideOrgRetire(
        ctx, tx,
        {.org_id = req.org, .state = "cancelled", .decided_at = s.now(), .destroyed = {}}));
    if (n != 1)
      return Fail(fmt::format("signer: {}'s deletion record changed {} rows", req.org, n));
    rec->state = OrgRetireState::kCancelled;
    out = rec->resp(req.org);
    used = std::move(p);
    return Ok();
  }));
  if (!used) return out;
  CancelDetail detail{
      .deletion = b.deletion, .class_ = b.class_, .approval = used->approval, .hash = used->hash};
  KORVEL_TRY(s.audit(ctx, req.org, "CancelOrgRetire", "", "org-retire", req.org, "",
                     json::RawJson{json::Marshal(detail)}));
  return out;
}

}  // namespace korvel::signer
