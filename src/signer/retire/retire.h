// Org retirement at the signer: a deletion is requested or cancelled only
// with a proof control can't make (an Owner's passkey approval, or an
// operator request read from the operator's key vault), each proof serves
// once and each deletion id is requested once, and 14 days after the
// request, on the signer's clock, the org's CA and anchor keys are
// destroyed. None of the three operations signs anything. Thread-safe.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/approval.h"
#include "base/encoding.h"
#include "base/timefmt.h"
#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

// The body of an org deletion step, compact JSON in this member order.
struct OrgRetireBody {
  int64_t pv = 0;  // 1
  std::string org;
  std::string op;        // "retire" or "cancel"
  std::string deletion;  // the deletion's id, as control made it
  std::string class_;    // "owner", "operator" or "legal"
};
BOOST_DESCRIBE_STRUCT(OrgRetireBody, (), (pv, org, op, deletion, class_))

struct OrgRetireReq {
  std::string org;
  Bytes body;
  std::optional<auth::OwnerApproval> owner;
  std::string operator_request;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"owner", "operator_request"};
};
BOOST_DESCRIBE_STRUCT(OrgRetireReq, (), (org, body, owner, operator_request))

struct DestroyOrgKeysReq {
  std::string org;
};
BOOST_DESCRIBE_STRUCT(DestroyOrgKeysReq, (), (org))

struct OrgRetireResp {
  std::string org;
  std::string deletion;
  std::string class_;
  std::string state;  // "requested", "cancelled" or "destroyed"
  Time requested_at{};
  Time destroy_after{};  // requested_at + 14 days
  std::vector<std::string> destroyed;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"destroyed"};
};
BOOST_DESCRIBE_STRUCT(OrgRetireResp, (),
                      (org, deletion, class_, state, requested_at, destroy_after, destroyed))

// The compact JSON deletion body {pv 1, org, op, deletion, class}.
Bytes OrgRetireBodyOf(std::string_view org, std::string_view op, std::string_view deletion,
                      std::string_view class_);

// Requests the org's deletion; the same deletion id again answers the
// recorded state and writes nothing. Refusals wrap kErrOrgRetireRefused,
// except the Owner approval check's own.
Result<OrgRetireResp> RequestOrgRetire(const Service& s, const Context& ctx,
                                       const OrgRetireReq& req);
// Cancels the org's requested deletion, from the side that started it; a
// cancelled deletion cancelled again answers the record.
Result<OrgRetireResp> CancelOrgRetire(const Service& s, const Context& ctx,
                                      const OrgRetireReq& req);
// Empties the sealed material of the org's CA and anchor keys once 14 days
// have passed since the request; a repeat answers the record again.
Result<OrgRetireResp> DestroyOrgKeys(const Service& s, const Context& ctx,
                                     const DestroyOrgKeysReq& req);

// Puts the three operations into the control table.
void AddRetireOps(Service& s, OpTable& control);

}  // namespace korvel::signer
