// A machine's renewal of a carried home statement at the person's home org:
// the statement the home federation port makes for the person's key, then
// the org's current trust document to carry beside it. The device API
// limits and verifies the request and calls this once. Safe from any
// thread; nothing is kept between calls.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

struct Core;

// The two envelopes a renewal answers with.
struct HomeRenewal {
  Bytes statement;  // the home statement, as the port sent it
  Bytes trust;      // the org's current trust document
};

// The port's home statement for the person user and the key kid in org
// (its refusals and errors unchanged: without home federation, "core:
// HomeStatement isn't built in this build"), then the org's current trust
// document read in a transaction of the org (a read error as it is). A
// request whose org or person text isn't of its form gets notAtOwnHome()
// from its decoder, as no person at their own home here.
Result<HomeRenewal> RenewHomeStatement(Core& c, const Context& ctx, const OrgID& org,
                                       const PersonID& user, const KeyID& kid);

}  // namespace korvel::core
