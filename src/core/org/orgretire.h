// Retirement of an org's signing keys at the signer, for the deletion
// window and the purge: the retire request, and the purge's key step.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/org/orgdelete_records.h"
#include "core/registry/approval.h"
#include "signer/retire/retire_records.h"

namespace korvel::core {

struct Core;

// The detail kept in the Owner approval of a retire step.
struct orgRetireDetail {
  std::string deletion;
  std::string op;                 // "retire" or "cancel"
  Bytes body;                     // the retire body
  std::vector<Bytes> statements;  // unsigned "ca-retire" statement envelopes
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"statements"};
};
BOOST_DESCRIBE_STRUCT(orgRetireDetail, (), (deletion, op, body, statements))

// The request an Owner's approval of a retire step sends, and the
// statements that approval also covers.
struct RetireApproval {
  signer::OrgRetireReq req;
  std::vector<Bytes> statements;
};

// The Owner approval to file for a retire step of the deletion, and the
// two commands that finish it.
struct RetireApprovalReq {
  OwnerApprovalReq approval;
  std::array<std::string, 2> next;
};
Result<RetireApprovalReq> requestRetireApproval(Core& c, const Context& ctx,
                                                const OrgDeletion& deletion, std::string_view op,
                                                std::string_view actor,
                                                const std::vector<Bytes>& statements);

// Reads the approval and checks it is an unused Owner approval of op for
// this deletion, with the Owner's assertion.
Result<RetireApproval> retireApprovalWith(Core& c, const Context& ctx, const OrgID& org,
                                          std::string_view approval_id, std::string_view op,
                                          std::string_view deletion);

// The registry's "ca-retire" statements for every CA it still lists live
// for the org, by CA hash, chained from the org's head; none without a
// registry or when the registry doesn't hold the org. An approval covers
// at most 15 of them.
Result<std::vector<Bytes>> caRetireStatements(Core& c, const Context& ctx, const OrgID& org);

// Has the signer sign each statement with the Owner's approval and submits
// it, in order, skipping those the held copy of the registry already lists
// for the org, so a repeat after a partial failure submits none twice. A
// signed statement is kept in the approval's detail before its submit, and
// one found signed there is submitted without signing again.
Status submitRetireStatements(Core& c, const Context& ctx, const OrgID& org,
                              const auth::OwnerApproval& owner,
                              const std::vector<Bytes>& statements);

// Marks the approval used, whatever state it had.
Status markApprovalUsed(Core& c, const Context& ctx, const OrgID& org,
                        std::string_view approval_id);

// Asks the signer to retire the org's keys with the retire body and its
// proof (an Owner approval, or the operator's request id), then audits
// "org.delete.keys.requested". Answers the signer's record.
Result<signer::OrgRetireResp> requestRetire(Core& c, const Context& ctx, std::string_view actor,
                                            const OrgID& org, const Bytes& body,
                                            const std::optional<auth::OwnerApproval>& owner,
                                            std::string_view operator_request);

// Finishes the key retirement of an Owner's deletion with the Owner's
// approval: the ca-retire statements first (once the retire is requested
// the signer signs nothing more for the org), then the retire request, and
// only once the signer took it is the approval marked used.
Result<signer::OrgRetireResp> FinishOrgRetire(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view approval_id, std::string_view actor);

// The signer's side of a deletion's cancel. Nothing when the signer holds
// no retire of this deletion. An Owner without an approval id gets a new
// Owner approval to file (op "cancel"); the operator needs its
// org-delete-cancel operator request.
Result<std::optional<RetireApprovalReq>> cancelRetire(Core& c, const Context& ctx,
                                                      const OrgDeletion& deletion,
                                                      const DeletionCancel& by);

// The purge's key step: destroys the org's keys when the signer holds a
// requested retire whose window has passed, and answers a text saying what
// became of them. Before the window it answers a waiting text, not an error,
// so the purge comes back on its next pass.
Result<std::string> destroyRetiredKeys(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
