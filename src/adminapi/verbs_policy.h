// The egress, port profile, firewall rule and firewall zone verbs: thin runs
// over the network policy operations, which check the policy and write
// their rows and audit lines; the listings read the store in one org
// transaction. What the runs add is the tech-change notice: a rule or
// profile change by someone below Admin tells the org's Admins, after the
// change committed. Rows are built once and only read afterwards.
#pragma once

#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "render/dadaze/ports.h"

namespace korvel::adminapi {

// The rows of the egress, profile, rule and fwzone verbs, in row order.
std::vector<Verb> policyVerbs();

// Profile ports as given: each element trimmed; a whole decimal integer
// becomes that number, anything else stays text (SetProfile judges it).
std::vector<render::dadaze::PortValue> profilePorts(const std::vector<std::string>& elems);

// The tech-change notice of a rule or profile change: after st succeeded
// for a caller below Admin (and no dry run), "tech-rule-change" to the org
// once the context's shared transaction commits (at once without one).
void techRuleAlert(Server& s, const Context& ctx, const Principal& p, const OrgID& org,
                   std::string_view phrase, std::string_view target, const Status& st);

}  // namespace korvel::adminapi
