// The wire records of the org retire operations, apart from the operations
// so that control can build requests and read answers without the signer's
// server headers. Plain values.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/approval.h"
#include "base/encoding.h"
#include "base/ids_json.h"
#include "base/json.h"
#include "base/org_retire_state.h"
#include "base/timefmt.h"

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
  std::optional<OrgID> org;
  Bytes body;
  std::optional<auth::OwnerApproval> owner;
  std::string operator_request;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"owner", "operator_request"};
};
BOOST_DESCRIBE_STRUCT(OrgRetireReq, (), (org, body, owner, operator_request))

struct DestroyOrgKeysReq {
  std::optional<OrgID> org;
};
BOOST_DESCRIBE_STRUCT(DestroyOrgKeysReq, (), (org))

struct OrgRetireResp {
  std::optional<OrgID> org;
  std::string deletion;
  std::string class_;
  OrgRetireState state{};
  Time requested_at{};
  Time destroy_after{};  // requested_at + 14 days
  std::vector<std::string> destroyed;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"destroyed"};
};
BOOST_DESCRIBE_STRUCT(OrgRetireResp, (),
                      (org, deletion, class_, state, requested_at, destroy_after, destroyed))

// The compact JSON deletion body {pv 1, org, op, deletion, class}.
inline Bytes OrgRetireBodyOf(const OrgID& org, std::string_view op, std::string_view deletion,
                             std::string_view class_) {
  return ToBytes(json::Marshal(OrgRetireBody{.pv = 1,
                                             .org = org.Text(),
                                             .op = std::string(op),
                                             .deletion = std::string(deletion),
                                             .class_ = std::string(class_)}));
}

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in
// signer/rpc/json_codecs.cc (both sides of the call link it): a unit that
// calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::OrgRetireBody);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::OrgRetireReq);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::OrgRetireResp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::DestroyOrgKeysReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::OrgRetireReq);
