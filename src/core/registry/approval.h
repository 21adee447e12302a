// Owner approvals filed and read by the core: an Owner's passkey approval
// of a set of bodies, kept as an "anchor-use" row of the approvals table
// whose subject holds the approval record, the purpose, the caller's detail
// and a summary. The registry statements, trust documents, renames and
// retire steps all go through these. Free functions over Core; no state of
// their own.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/approval.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/core.h"
#include "store/db/models_access.h"

namespace korvel::core {

// A filed Owner approval; next is the client command line that finishes
// the action.
struct OwnerApprovalReq {
  auth::OwnerApproval approval;
  std::string challenge;  // the approval's passkey challenge, unpadded base64url
  std::string summary;
  std::string next;
};
BOOST_DESCRIBE_STRUCT(OwnerApprovalReq, (), (approval, challenge, summary, next))

// The subject column of an Owner approval's row.
struct ownerApprovalSubject {
  std::string purpose;
  auth::OwnerApproval approval;
  json::RawJson detail;  // left out when the filer passed none
  std::string summary;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"detail"};
};
BOOST_DESCRIBE_STRUCT(ownerApprovalSubject, (), (purpose, approval, detail, summary))

// An approval loaded with the Owner's assertion, and what it was filed for.
struct LoadedOwnerApproval {
  auth::OwnerApproval approval;  // assertion filled
  std::string purpose;
  json::RawJson detail;
};

// Runs first inside the filing transaction; its error files nothing.
using ApprovalGate = std::function<Status(const Context&, store::Tx&)>;

// Files an Owner approval of bodies (in order) for org: id "apr_...", kind
// "anchor-use", one hash (protocol::BodyHash) per body, not_after one hour
// ahead on the service clock, whole seconds. One org transaction writes the
// row and the audit line "anchor.request" {purpose, hashes} by requester.
// detail_json is any JSON text (empty: null). The answer's next is
// "korvel approval approve --org <org> --id <id> --assertion <...>".
Result<OwnerApprovalReq> requestOwnerApproval(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view requester, std::string_view purpose,
                                              std::string detail_json, const ApprovalGate& gate,
                                              const std::vector<Bytes>& bodies);

// The Owner approval of a row with the row's decision as the assertion.
// Refusals: "approval %s carries no Owner approval request"; a row not
// approved with a decision is "pending approval: approval %s has no Owner
// assertion yet" (kErrPendingApproval).
Result<LoadedOwnerApproval> loadOwnerApproval(const store::db::Approval& row);

// Reads the org's approval row (no row: the store's no-rows error) in its
// own org transaction and loads it as above.
Result<LoadedOwnerApproval> OwnerApprovalFor(Core& c, const Context& ctx, const OrgID& org,
                                             std::string_view approval_id);

}  // namespace korvel::core
