// What the Owner credential changes (bind, unbind, rotate) share: the
// detail each files with its approval, read back by its finishing step
// from the top level of the stored subject (the filing copies body, user
// and creds there), the finishing step's read of that approval, the
// answer of a request, and the signer call. Internal to those operations.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/access/owner_bind.h"
#include "core/core.h"
#include "core/registry/approval.h"
#include "core/service/errors.h"
#include "signer/rpc/client.h"
#include "store/db/models_access.h"

namespace korvel::core {

struct ownerBindSubject {
  std::string purpose;  // "owner-bind", "owner-unbind" or "owner-rotate"
  Bytes body;
  std::string user;
  std::vector<Bytes> creds;  // a removal's Owner credential ids when asked
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"creds"};
};
BOOST_DESCRIBE_STRUCT(ownerBindSubject, (), (purpose, body, user, creds))

// An Owner change's approval row and its subject.
struct OwnerChange {
  store::db::Approval row;
  ownerBindSubject subject;
};

// Reads approval id of org in one org transaction (a missing row is the
// store's no-rows error); refused "approval %s isn't a pending Owner
// <what>" unless its purpose is `purpose` and it isn't used yet.
Result<OwnerChange> readOwnerChange(Core& c, const Context& ctx, const OrgID& org,
                                    std::string_view id, std::string_view purpose,
                                    std::string_view what);

// Files the change for an Owner's approval (purpose and detail the
// subject's, its body the one body, gate run first in the filing
// transaction) by actor; the answer holds the two commands next makes of
// the approval id: the one that approves and the one that finishes.
Result<PendingBind> fileOwnerChange(
    Core& c, const Context& ctx, const OrgID& org, std::string_view actor,
    const ownerBindSubject& subject, const ApprovalGate& gate,
    const std::function<std::vector<std::string>(const std::string& id)>& next);

// Runs the signer's op; a failure, the signer's refusal included, is
// "pending approval: <its text>": nothing changed in control.
template <class Req, class Resp>
Status callSigner(Core& c, const Context& ctx, std::string_view op, const Req& req, Resp* resp) {
  Status st = c.Signer ? c.Signer->Call(ctx, op, req, resp) : Fail(NotBuilt("the signer client"));
  if (!st) return Fail(Error::Wrap(kErrPendingApproval, st.error().text()));
  return Ok();
}

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::ownerBindSubject);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::ownerBindSubject);
