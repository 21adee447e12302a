// An Admin's or the operator's decision on one admin device of an org:
// approve or revoke it by its key id. People whose home org is another org
// have their devices approved at home; here those can only be blocked and
// unblocked. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/admin_device_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// Approves (kApproved) or revokes (kRevoked) the admin device kid of org
// for actor, then tells the org's Admins (kind "device-" and the status).
Status SetAdminDevice(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                      AdminDeviceStatus status, std::string_view actor);

// What SetAdminDevice and adminDeviceTx answer for a kid no admin device
// row of the org holds, repeating the kid as the operator typed it: a kid
// not of its form, which no row holds, gets the same answer from the verb's
// caller.
Error AdminDeviceNotFound(std::string_view kid_as_typed);

// The decision step inside the transaction's org: sets the device's status
// with actor as approver, ends the key's sessions everywhere on a revoke of
// a person whose home is here, audits "admin-device.<status>" (with group
// when not empty) and answers the notice text for the org's Admins. Any
// error leaves the transaction to be rolled back.
Result<std::string> adminDeviceTx(Core& c, const Context& ctx, store::Tx& tx,
                                  AdminDeviceStatus status, bool home_elsewhere,
                                  std::string_view group, const KeyID& kid, std::string_view actor);

}  // namespace korvel::core
