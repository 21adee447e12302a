// The access verbs: a caller's own session, invites, people and their
// passkeys, role bindings, IdP trust rules, admin devices, approvals and
// Owners (the Owner and emergency-key runs are in verbs_owner.h). The runs
// are thin: each reads its arguments, makes the few checks that are the
// verb's own, calls one core operation or query and shapes its answer.
// Stateless; safe from any request task.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/access/removal.h"
#include "registry/trust_name.h"

namespace korvel::core {
struct Core;
struct OrgInfo;
}  // namespace korvel::core

namespace korvel::adminapi {

class Server;

// The 38 access verbs in their table order.
std::vector<Verb> accessVerbs();

// The orgs where this session's person is at least an Admin: the request's
// org first, then those of the session's other orgs that resolve with such
// a role (an org that doesn't resolve is skipped).
std::vector<OrgID> adminOrgs(Server& s, const Context& ctx, const Principal& p);

// Files the removal of Owner user for another Owner's approval: the filed
// record beside the pending error that names the finishing command.
RunAnswer requestOwnerUnbind(const Context& ctx, Server& s, const OrgID& org, std::string_view user,
                             const Principal& p);

// The partners' registry names of a People view, looked up once for the
// whole view.
using PartnerNames = std::function<std::map<std::string, registry::TrustNameView>(
    const std::vector<std::string>& org_ids)>;
void namePartners(core::People& view, const PartnerNames& lookup);

// The first-Owner invite of a new org: org create's flat answer (the
// org's record and the five invite members) as JSON text. Empty names give
// "Owner" and "<handle>-owner". A failed invite leaves the org as created.
Result<std::string> orgCreateWithInvite(const Context& ctx, core::Core& c, const core::OrgInfo& org,
                                        std::string_view owner_name, std::string_view owner_handle,
                                        std::string_view actor);

}  // namespace korvel::adminapi
