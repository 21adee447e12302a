// The instance's home-approval source ("db", "signed" or "carried"): which
// source counts on a build, the reader the control role installs as the
// home federation's HomeSource (one database read per 15 s at most), and
// the database administration command's setter. The reader is safe from
// any task; the free functions keep no state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"  // kErrHomeAuditFirst

namespace korvel::store {
class Store;
}

namespace korvel::core {

struct Core;

// The source that counts: source when it is "signed" or "carried" and
// audit_clean is non-empty and equals build; else "db".
std::string HomeSourceOf(std::string_view source, std::string_view audit_clean,
                         std::string_view build);

// "home_approval_source is db, signed or carried, not %q"; none for a good value.
Status CheckHomeSourceWord(std::string_view source);

// The reader of the instance's source for the running build, over the
// core's store: each call under one mutex; a value read less than 15 s ago
// (wall clock) is answered again; a failed read is logged, answers the last
// value (at first "db") and is retried at the next call.
std::function<std::string(const Context&)> InstanceHomeSource(const Core& c, std::string build);

// The home federation `inner` with its HomeSource answered by source.
std::shared_ptr<const ports::HomeFederation> WithHomeSource(
    std::shared_ptr<const ports::HomeFederation> inner,
    std::function<std::string(const Context&)> source);

// Writes the instance's source (the database administration command, with
// the running build): a bad word is refused; "signed" and "carried" need
// the audit clean on build (kErrHomeAuditFirst). In the same transaction it
// writes the instance line of the switch ("home-approval.source" by
// "operator:local"). No instance row: "no instance row (run control once
// first)".
Status SetHomeApprovalSource(const Context& ctx, const store::Store& db, std::string_view source,
                             std::string_view build);

}  // namespace korvel::core
