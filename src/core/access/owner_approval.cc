/*
 * Decides approvals: an Owner approves an anchor use with a passkey, and a pending approval can be
 * denied. Approval rebuilds the filed request from the stored row, derives the challenge from it,
 * checks the assertion against the org's Owner credentials and then records the decision. Denial
 * also removes the device that was waiting on a tech-device approval. Both read the row first, but
 * the count of rows changed by the later update settles whether the decision took effect. The
 * decision and its audit line share one transaction.
 */
#include "core/access/owner_approval.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "auth/passkey.h"
#include "base/approval_kind.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/owner_approval.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::ownerApprovalSubject);

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct purposeOnly {
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(purposeOnly, (), (purpose))

struct approveAudit {
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(approveAudit, (), (purpose))

struct denyAudit {
  ApprovalKind kind{};
  std::string group;
  std::string kid;
  std::string purpose;
  // Empty fields are left out of the audit detail: a denial through DenyApproval has no group, and
  // kid appears only when a pending device was really deleted.
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"group", "kid", "purpose"};
};
BOOST_DESCRIBE_STRUCT(denyAudit, (), (kind, group, kid, purpose))

// What a tech-device approval's subject names.
struct techDeviceSubject {
  std::string kid;
  std::string user;
};
BOOST_DESCRIBE_STRUCT(techDeviceSubject, (), (kid, user))

// The org's approval row; a missing one is "not found: approval <id>".
Result<db::Approval> readApproval(const Context& ctx, store::Tx& tx, const OrgID& org,
                                  std::string_view id) {
  auto row = db::GetApproval(ctx, tx, {.org_id = org, .id = std::string(id)});
  // Only the no-row error becomes "not found"; other database errors pass through as they are, so
  // a failed read isn't taken for a missing approval.
  if (!row && Is(row.error(), store::kErrNoRows))
    return Fail(Error::Wrap(kErrNotFound, fmt::format("approval {}", id)));
  return row;
}

}  // namespace

// An unreadable subject gives "" instead of an error. The purpose only fills the audit detail
// here, so it must not stop a denial.
std::string purposeOf(const db::Approval& row) {
  purposeOnly p;
  if (!json::Unmarshal(row.subject.text, &p)) return "";
  return p.purpose;
}

// Stricter than purposeOf, because the challenge is computed from the result: a subject that can't
// be read or has an empty approval id is refused.
Result<auth::OwnerApproval> approvalOf(const db::Approval& row) {
  ownerApprovalSubject subject;
  if (!json::Unmarshal(row.subject.text, &subject) || subject.approval.id.empty())
    return Fail(Refusef("approval {} carries no Owner approval request", row.id));
  return std::move(subject.approval);
}

Result<OwnerApprovalReq> RequestOwnerApproval(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view requester, std::string_view purpose,
                                              std::string detail_json,
                                              const std::vector<Bytes>& bodies) {
  return requestOwnerApproval(c, ctx, org, requester, purpose, std::move(detail_json), nullptr,
                              bodies);
}

// The caller supplies only the assertion; the request it must match comes from the row. actor is
// the name in the audit line, while the Owner whose passkey verified is stored as decided_by.
Status ApproveOwner(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                    std::string_view actor, std::string_view assertion) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::Approval row = KORVEL_TRY(readApproval(ctx, tx, org, id));
    if (row.kind != ApprovalKind::kAnchorUse || row.state != ApprovalState::kPending)
      return Fail(Refusef("approval {} isn't a pending anchor-use approval", id));
    auth::OwnerApproval filed = KORVEL_TRY(approvalOf(row));
    auto owners = KORVEL_TRY(db::ListOwnerCredentials(ctx, tx, org));
    std::map<Bytes, std::string> owner_of;
    // Maps each credential to its Owner. It serves twice: to limit the lookup to this org's Owners
    // and, after the check, to name the decider.
    for (auto& o : owners) owner_of.emplace(std::move(o.credential_id), std::move(o.user_id));
    Digest challenge = auth::ApprovalChallenge(filed);

    // Only the org's Owner credentials are known here; a database error of
    // the lookup is kept apart so it isn't reported as a refused passkey.
    std::optional<Error> lookup_err;
    auth::CredentialLookup lookup =
        [&](std::span<const uint8_t> cred_id) -> Result<std::optional<auth::Credential>> {
      Bytes key_id(cred_id.begin(), cred_id.end());
      if (!owner_of.contains(key_id)) return std::optional<auth::Credential>();
      auto key = db::OwnerCredentialKey(ctx, tx, {.org_id = org, .credential_id = key_id});
      // A listed credential without a stored key is treated like an unknown one, not as a database
      // error.
      if (!key && Is(key.error(), store::kErrNoRows)) return std::optional<auth::Credential>();
      if (!key) {
        lookup_err = key.error();
        return Fail(key.error());
      }
      return std::optional<auth::Credential>(
          auth::Credential{.ID = std::move(key_id), .PublicKey = std::move(*key)});
    };
    auto checked = auth::VerifyAssertion(c.Access.RP.id, c.Access.RP.origins, AsBytes(assertion),
                                         lookup, challenge);
    if (!checked) {
      // Checked first, since a database error inside the lookup also surfaces as a failed
      // verification.
      if (lookup_err) return Fail(*lookup_err);
      return Fail(Error::Wrap(kErrRefused, checked.error().text()));
    }
    // The lookup gives out only credentials whose id is in owner_of, so at() finds the verified
    // one.
    const std::string& decider = owner_of.at(checked->Credential.ID);
    int64_t changed = KORVEL_TRY(db::ApproveAnchorUse(ctx, tx,
                                                      {.org_id = org,
                                                       .id = std::string(id),
                                                       .decided_by = "owner:" + decider,
                                                       .decision = {std::string(assertion)},
                                                       .now = Clock(c)}));
    // The row was pending when read, but it may have been decided since or have expired by the
    // time passed as now. Zero changed rows catches both, and no audit line is written.
    if (changed == 0) return Fail(Refusef("approval {} expired or was already decided", id));
    Audit(ctx, tx, actor, "anchor.approve", id, approveAudit{.purpose = purposeOf(row)});
    return Ok();
  });
}

// Runs in the caller's transaction and doesn't undo its own writes. If deleting the device fails,
// the approval is already marked denied, so the caller must return err from the transaction to
// roll that back, as DenyApproval does.
Answered<std::string> denyApprovalTx(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                     std::string_view id, std::string_view actor, bool owner_right,
                                     std::string_view group) {
  Answered<std::string> out;
  auto row = readApproval(ctx, tx, org, id);
  if (!row) {
    out.err = Fail(row.error());
    return out;
  }
  // Set before any check, so a refusal still tells the caller which kind of approval it was.
  out.answer = Text(row->kind);
  // Moves out away, so it has to be the last use of it: each call is returned at once.
  auto refused = [&](Error e) {
    out.err = Fail(std::move(e));
    return std::move(out);
  };
  if (row->kind == ApprovalKind::kAnchorUse && !owner_right)
    return refused(Refusef("only an Owner denies an anchor-use approval"));
  auto changed = db::DenyApprovalAt(
      ctx, tx,
      {.org_id = org, .id = std::string(id), .decided_by = std::string(actor), .now = Clock(c)});
  if (!changed) return refused(changed.error());
  if (*changed == 0) return refused(Refusef("approval {} isn't pending", id));

  denyAudit detail{.kind = row->kind, .group = std::string(group)};
  if (row->kind == ApprovalKind::kTechDevice) {
    techDeviceSubject subject;
    // The denial stands even when the subject is unreadable or names no key; there is just no
    // device to delete then.
    if (json::Unmarshal(row->subject.text, &subject) && !subject.kid.empty()) {
      auto gone = db::DeletePendingTechDevice(
          ctx, tx, {.org_id = org, .kid = subject.kid, .user_id = subject.user});
      if (!gone) return refused(gone.error());
      // Deleting nothing is no error: a device row that is no longer pending leaves the denial
      // valid, with no kid in the audit line.
      if (*gone > 0) detail.kid = subject.kid;
    }
  } else if (row->kind == ApprovalKind::kAnchorUse) {
    detail.purpose = purposeOf(*row);
  }
  Audit(ctx, tx, actor, "approval.deny", id, detail);
  return out;
}

Answered<std::string> DenyApproval(Core& c, const Context& ctx, const OrgID& org,
                                   std::string_view id, std::string_view actor, bool owner_right) {
  Answered<std::string> out;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out = denyApprovalTx(c, ctx, tx, org, id, actor, owner_right, "");
    // Handing the error to InOrg is what rolls back a refused denial.
    return out.err;
  });
  // st may also hold a failure from outside the body, such as the commit, which out knows nothing
  // of. The answer keeps the kind if it was read.
  if (!st) out.err = st;
  return out;
}

}  // namespace korvel::core
