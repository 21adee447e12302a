// Binding a new Owner's passkey as one of the org's Owner credentials, as
// a sign-up with an Owner invite ends: the org's first Owner is bound by
// the signer at once (the org is then activated and the sign-up device
// approved), a later one waits for an existing Owner's approval. Safe from
// any thread; the signer serialises one org's bindings.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/approval.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/org/orgabandon.h"
#include "signer/trust/bind_owner_records.h"
#include "store/db/access.h"

namespace korvel::auth {
struct Credential;
}

namespace korvel::core {

struct Core;

// A binding that waits for another Owner's approval, and the commands that
// finish it.
struct PendingBind {
  std::string approval_id;
  std::string by;  // "owner"
  std::optional<auth::OwnerApproval> approval;
  std::string challenge;
  std::vector<std::string> next;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"approval", "challenge"};
};
BOOST_DESCRIBE_STRUCT(PendingBind, (), (approval_id, by, approval, challenge, next))

// Either the signer's answer for a bound Owner or a pending binding.
struct OwnerBindAnswer {
  std::optional<signer::BindOwnerResp> owner;
  std::optional<PendingBind> pending;
};

// Binds cred (the person's new passkey) for user, whose sign-up device is
// admin_kid, by actor ("user:<id>"). A bound Owner whose activation or
// device approval then failed comes back with that error beside the answer.
Answered<OwnerBindAnswer> requestOwnerBind(Core& c, const Context& ctx, const OrgID& org,
                                           const PersonID& user, const auth::Credential& cred,
                                           const KeyID& admin_kid, std::string_view actor);

// Finishes a later Owner's binding filed as approval_id once an Owner
// approved it: the signer binds the credential, then one org transaction
// approves the sign-up device, binds the "owner" role, marks the approval
// used and clears the person's SSO links ("owner.bind" by actor). The
// signer's answer comes also beside an error of that transaction.
// Refusals: "approval %s isn't a pending Owner binding", "pending approval:
// approval %s has no Owner assertion yet", "pending approval: <the signer's
// refusal>".
Answered<signer::BindOwnerResp> FinishOwnerBind(Core& c, const Context& ctx, const OrgID& org,
                                                std::string_view approval_id,
                                                std::string_view actor);

// The org's Owner credentials, oldest first, read in one org transaction.
Result<std::vector<store::db::ListOwnerCredentialsRow>> listOwners(Core& c, const Context& ctx,
                                                                   const OrgID& org);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::PendingBind);
