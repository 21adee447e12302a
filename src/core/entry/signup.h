// Sign-up: one signed request from a person's computer turns an invite
// into a person of the org, with their new passkey, identifier, role, SSO
// link, computer keys and audit line in one org transaction; then a session
// opens (every role but Owner) or the Owner bind starts. A classic request
// signs its passkey over the request nonce; a version 2 request (the join
// card) binds its passkey to everything the card and the computer show.
// Safe from any thread.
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
#include "base/json.h"
#include "base/timefmt.h"
#include "core/access/join.h"
#include "core/access/owner_bind.h"
#include "core/entry/signin.h"
#include "core/org/orgabandon.h"
#include "core/registry/approval.h"
#include "protocol/join.h"
#include "protocol/records.h"
#include "signer/trust/bind_owner_records.h"

namespace korvel::protocol {
struct Verified;
}
namespace korvel::auth {
struct OIDCClaims;
}

namespace korvel::core {

struct Core;

// Signs the person up from the verified request. Refusals are "refused by
// policy: ..." texts and leave nothing written. A failing Owner bind after
// the commit comes back beside the answer.
Answered<SignupResp> Signup(Core& c, const Context& ctx, const protocol::Verified& req,
                            const SignupReq& body);

// Opens the new person's session over the orgs that open for them and puts
// its token and end into the answer; a failure only leaves it without one.
void inviteSession(Core& c, const Context& ctx, const protocol::Verified& req, SignupResp& answer,
                   const auth::OIDCClaims* claims, const SignupReq& body);

}  // namespace korvel::core
