// The audit, acceptance and doctor verbs (the table's last six rows): read
// and check an org's hash-chained audit and its legal acceptances, and run
// one self-check of the instance and an org. Only acceptance list writes
// (its own audit line).
#pragma once

#include <vector>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/error.h"
#include "store/db/audit.h"

namespace korvel::adminapi {

std::vector<Verb> auditVerbs();

// The audit read a call's arguments ask for (org left empty): actor and
// verb as given, limit 100 unless 1 to 1000, "since"/"until" as RFC 3339
// (refused naming the first bad one), "after" (then oldest first) or
// "before", never both.
Result<store::db::ListAuditFilteredParams> auditFilter(const adminclient::Args& a);

}  // namespace korvel::adminapi
