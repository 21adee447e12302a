// Carrying the home's statement and trust document on admin calls to other
// orgs: from a visit's profile to its client org, and from a home profile to
// another org named by its id. The kept statement lives in the home
// profile's file; it is carried while it is not due, renewed at the home
// otherwise, and after a failed renewal the home is left alone for 60 s.
// The clip a visited control reports only ever shrinks the kept one.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "adminclient/client.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cliprofile/profile.h"

namespace korvel::cliprofile {

// The profile's admin client with the carrying hooks installed; the error
// of Profile::Client as it is. Sets the default statement hand-off (the
// installed agent) when p has none. warn takes the "korvel: ..." lines
// (none when null). p must outlive the client: the hooks update it when it
// is its own home.
Result<adminclient::Client> CarryingClient(Profile& p, const std::string& path, std::ostream* warn);

// Installs Carry, CarryTrust and SeeClip on c for p at path.
void Carry(Profile& p, adminclient::Client& c, const std::string& path, std::ostream* warn);

// Whether the loaded home profile still fits a visit's profile p; a profile
// without a home seat always fits.
Status homeMatches(const Profile& p, const std::string& home_path, const Profile& home);

// The clock of the carrying hooks; tests replace it and put the default
// back (carryClock() = {}).
Clock& carryClock();

}  // namespace korvel::cliprofile
