// Direct role bindings of a person in an org, bound and unbound by an Admin
// or the operator. The Owner role never changes here, and bindings given by
// SSO rules are left alone. Safe from any thread; each call runs its own
// transactions.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

struct Core;

// Binds role ("admin", "tech", "requester" or "viewer") directly. The
// person's live sessions in the org first lose their passkey time (the next
// guarded write needs a fresh passkey); that reset stays even when the
// binding is then refused.
Status BindRole(Core& c, const Context& ctx, const OrgID& org, const PersonID& user,
                std::string_view role, std::string_view actor);

// Removes the person's direct binding of role; API keys whose creator no
// longer holds the role they need are suspended.
Status UnbindRole(Core& c, const Context& ctx, const OrgID& org, const PersonID& user,
                  std::string_view role, std::string_view actor);

// What BindRole and UnbindRole answer for a person no row holds, with
// nothing written: a refused role first, then the person or binding not
// found, repeating the person as the operator typed it: a person id not of
// its form, which no row holds, gets the same answer from the verb's caller.
Error BindRoleNotFound(std::string_view person_as_typed, std::string_view role);
Error UnbindRoleNotFound(std::string_view person_as_typed, std::string_view role);

}  // namespace korvel::core
