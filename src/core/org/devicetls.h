// Retiring one device's TLS certificates: each live one is revoked at its
// ACME authority and its bundle removed; once all went, the device's
// remaining requests and bundles go too. Used by the org purge.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

struct Core;

// Revokes (with the key-compromise flag as given) and deletes each live TLS
// bundle of the device, earliest not_after first, auditing each as
// "device.tls.revoke"; a bundle that fails stays, and its error is one line
// of the joined answer. With every bundle gone, the device's TLS requests
// and expired bundles are deleted as well.
Status RetireDeviceTLS(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                       bool key_compromise);

}  // namespace korvel::core
