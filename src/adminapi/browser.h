// The browser side of admin calls: the gate every verb call and every
// step-up ticket request passes, the warp rules for calls whose passkey
// assertion was made on the console's warp origin, and the writers of the
// browser-facing org settings, which send a notice after a change. The
// gate reads the org's settings in a short transaction of its own per
// browser call; nothing is cached. Safe from any request task.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/identity/browser.h"

namespace korvel::adminapi {

class Server;

// A refusal whose text is exactly msg, no prefix; it matches
// core::kErrRefused, so it answers code "refused".
Error errBrowser(std::string_view msg);

// The gate for one verb call: an empty verdict when the call isn't a
// browser's; else the org's browser policy decides (whole refusal, a write
// at level "view", an Owner verb at level "admin" or below or from warp).
// A failure to read the policy is the store's error.
Result<core::BrowserVerdict> browserGate(Server& s, const Context& ctx, std::string_view name,
                                         const Principal& p, const Verb& v);

// The gate for every verb of a ticket request, in order, as a principal of
// only the org and the browser facts; names not in the table are skipped.
// The first refusal.
Status browserTicket(Server& s, const Context& ctx, std::string_view key_kind,
                     std::string_view origin, const OrgID& org, std::span<const std::string> names);

// Whether a passkey assertion of the call (the step-up proof's, then the
// arguments "assertion" and "new_assertion") names the warp origin.
bool signedDezu(const Server& s, const adminclient::Args& args, const Principal& p);

// For the first item of a batch ticket, the gate for every verb of the
// batch; any other call passes.
Status dezuBatch(Server& s, const Context& ctx, const Principal& p);

// Writes browser_access or dezu (value: raw JSON) through the core's
// compare-and-set on version, the caller an Owner when it is the operator
// or holds the owner role; a change that moved the value sends a
// "browser-access-change" notice unless the call is a dry run.
Status setBrowserSetting(Server& s, const Context& ctx, const OrgID& org, std::string_view name,
                         std::string_view version, const Principal& p, std::string_view value);

// The same for admin_device_approval, notice "admin-device-approval-change".
Status setAdminDeviceApproval(Server& s, const Context& ctx, const OrgID& org,
                              std::string_view value, const Principal& p, std::string_view version);

}  // namespace korvel::adminapi
