#pragma once
// What this instance tells about a person's home org: where home approvals
// are decided, and the notices that follow a change of a home held here.

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

struct Core;

// The instance's home-approval source: "carried" or "signed" when the
// HomeSource hook says so, else "db".
std::string homeSource(const Core& c, const Context& ctx);

// Whether this controller holds the org. An org it doesn't hold is an
// answer, not an error; any other failure is returned.
Result<bool> orgHere(Core& c, const Context& ctx, const OrgID& org);

// True when a home org is named and this controller doesn't hold it
// (orgHere); false (no error) for none.
Result<bool> homeElsewhere(Core& c, const Context& ctx, const std::optional<OrgID>& home);

// A person's or a key's standing changed at their home org. For a home held
// here (or when that can't be read): with `raise`, and when this home has
// answered about that key (any key when none) and person (anyone when
// none), the home's revocation counter goes up; then the HomeNotice hook
// hears of it (in the caller's task with HomeShadowSync, else in a
// background task of at most 120 s). Nothing on a dry run. Failures are
// logged, never returned: the change itself has committed. A caller holding
// a key's or a person's text not of its form has no one to tell (no home
// answered about such a one) and makes no call.
void homeChanged(Core& c, const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
                 const std::optional<PersonID>& user, bool raise);

// An org held here goes away: its revocation counter goes up when it has
// answered about anyone, then the PurgeNotices hook (when set) tells the
// orgs it answered. Nothing on a dry run.
Status homeChangedNow(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
