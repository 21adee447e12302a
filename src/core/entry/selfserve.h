// Self-serve org sign-up: one signed request from a person with no org
// creates the org (pending), invites the person as its first Owner, signs
// them up through the ordinary invite sign-up, makes them a Tech as well and,
// when their computer stands approved as an admin device, opens a session
// and (on request) files the org's registry entry for the Owner's approval.
// Sign-ups are limited per client address (a count in memory over 24 hours,
// under the operator's levers) and per instance (org handles made in the
// last 24 hours, counted in the database). Safe from any thread: the
// per-address table is behind its own mutex.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/config/caches.h"
#include "core/entry/signup.h"
#include "core/registry/approval.h"
#include "core/service/errors.h"

namespace korvel::store {
class Tx;
}
namespace korvel::protocol {
struct Verified;
}

namespace korvel::core {

struct Core;

// Signs the person up into a new org of their own. Refusals are "refused
// by policy: ..." texts; from the org's creation on, the answer carries the
// new org's id beside any error, and what earlier steps wrote stays.
Answered<SignupResp> SelfServeSignup(Core& c, const Context& ctx, const protocol::Verified& req,
                                     std::string_view client_addr, const SignupReq& body);

// The count key of a client address: an IPv4 address as its dotted text,
// an IPv6 address as its /64 ("2001:db8:1:2::/64"); empty when the address
// doesn't parse.
std::string addrKey(std::string_view addr);

// Whether self-serve sign-up may take the handle: a valid, unreserved
// registry handle not beginning with "korvel" and not the splash or edge
// org's.
bool selfServeHandleOK(const Core& c, std::string_view handle);

// The gate org creation runs first in its handle transaction: under the
// "self-serve-daily" lock, refuses once the instance made daily_cap org
// handles in the last 24 hours.
std::function<Status(const Context&, store::Tx&)> selfServeDailyGate(int64_t daily_cap);

// The registry filing of a self-serve org for the Owner's approval, and the
// error text of a failure (the request comes back when only its audit line
// failed).
struct selfServeFiling {
  std::optional<OwnerApprovalReq> request;
  std::string error;
};
selfServeFiling selfServeRegister(Core& c, const Context& ctx, const OrgID& org,
                                  const PersonID& user, const KeyID& kid);

}  // namespace korvel::core
