/*
 * Files an Owner change as an approval with its subject stored as JSON, and reads that approval
 * back for the step that finishes it. The purpose in the subject ties the two together. Reading
 * marks nothing as used; that is left to the finishing step.
 */
#include "core/access/owner_change.h"

#include <utility>

#include "store/db/access.h"
#include "store/store.h"

namespace korvel::core {

Result<OwnerChange> readOwnerChange(Core& c, const Context& ctx, const OrgID& org,
                                    std::string_view id, std::string_view purpose,
                                    std::string_view what) {
  OwnerChange out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out.row = KORVEL_TRY(store::db::GetApproval(ctx, tx, {.org_id = org, .id = std::string(id)}));
    // Keys the subject holds beside these are ignored.
    return json::Unmarshal(out.row.subject.text, &out.subject);
  }));
  // A rotation's approval passed to a removal is refused here just like one already used.
  if (out.subject.purpose != purpose || out.row.state == ApprovalState::kUsed)
    return Fail(Refusef("approval {} isn't a pending Owner {}", id, what));
  return out;
}

Result<PendingBind> fileOwnerChange(
    Core& c, const Context& ctx, const OrgID& org, std::string_view actor,
    const ownerBindSubject& subject, const ApprovalGate& gate,
    const std::function<std::vector<std::string>(const std::string& id)>& next) {
  OwnerApprovalReq req = KORVEL_TRY(requestOwnerApproval(
      c, ctx, org, actor, subject.purpose, json::Marshal(subject), gate, {subject.body}));
  // Copied first because the approval is moved into the answer before next gets the id.
  std::string id = req.approval.id;
  return PendingBind{.approval_id = id,
                     .by = "owner",
                     .approval = std::move(req.approval),
                     .challenge = std::move(req.challenge),
                     .next = next(id)};
}

}  // namespace korvel::core
