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
Result<RetireApproval> retireApprovalWith(Core& c, const Context& ctx, std::string_view org,
                                          std::string_view approval_id, std::string_view op,
                                          std::string_view deletion);

// Marks the approval used, whatever state it had.
Status markApprovalUsed(Core& c, const Context& ctx, std::string_view org,
                        std::string_view approval_id);

// Asks the signer to retire the org's keys with the retire body and its
// proof (an Owner approval, or the operator's request id), then audits
// "org.delete.keys.requested". Answers the signer's record.
Result<signer::OrgRetireResp> requestRetire(Core& c, const Context& ctx, std::string_view actor,
                                            std::string_view org, const Bytes& body,
                                            const std::optional<auth::OwnerApproval>& owner,
                                            std::string_view operator_request);

// The purge's key step: destroys the org's keys when the signer holds a
// requested retire whose window has passed, and answers a text saying what
// became of them. Before the window it answers a waiting text, not an error,
// so the purge comes back on its next pass.
Result<std::string> destroyRetiredKeys(Core& c, const Context& ctx, std::string_view org);

}  // namespace korvel::core
