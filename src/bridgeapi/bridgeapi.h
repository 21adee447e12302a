// The predecessor bridge's administration, called by the predecessor admin
// verbs with a resolved org id and the caller's actor: the bridge's service
// identity, an imported org's bridge state (imported, shadow, bridged,
// detached), write-back and its failure flag, the reverse cutover and the
// rule a forwarded tech token must meet. Each org operation is one org
// transaction; a refusal writes nothing. Safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/v0_state.h"

namespace korvel::core {
struct Core;
}

namespace korvel::bridgeapi {

// Every refusal of Detach, and SetMode's move back, wrap both this and the
// core refusal sentinel: "refused by policy: bridge: detach refused: <why>".
inline const Error kErrDetachRefused = NewError("bridge: detach refused");

// imported 0, shadow 1, bridged 2; detached 0.
int ModeRank(V0State state);

// The identity's key id. The row commits, with an instance audit line of
// the registration, before the per-org lines; an org failing there is
// named in the error, and the orgs after it get no line.
Result<std::string> RegisterIdentity(const Context& ctx, core::Core& c, std::string_view name,
                                     std::span<const uint8_t> pub,
                                     const std::vector<std::string>& orgs, std::string_view actor);

Status SetMode(const Context& ctx, core::Core& c, std::string_view org, std::string_view mode,
               std::string_view actor);
// Suspends the org and raises no generation.
Status Detach(const Context& ctx, core::Core& c, std::string_view org, std::string_view actor);
Status Resume(const Context& ctx, core::Core& c, std::string_view org, std::string_view actor);
Status EndWriteback(const Context& ctx, core::Core& c, std::string_view org,
                    std::string_view actor);
Status SetTechIssuer(const Context& ctx, core::Core& c, std::string_view org,
                     std::string_view actor, std::string_view issuer,
                     const std::vector<std::string>& audiences, std::string_view role,
                     std::string_view role_claim, std::string_view tenant,
                     std::string_view max_age);

}  // namespace korvel::bridgeapi
