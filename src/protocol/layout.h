// Checks of the file layout an agent reports (where its overlay engine keeps
// the CA bundle, certificate and key, and which adapter it runs) before
// control renders those paths into the device's configuration. Ordinary
// devices must stay inside the install directories; a tech instance must
// stay inside its org's tech root. Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "base/device_state.h"
#include "base/error.h"
#include "protocol/records.h"

namespace korvel::protocol {

// Ok, or the first fault of the layout of a device of the given kind
// (a mobile selects the rules for app-relative paths).
Status CheckLayout(const AgentInfo& agent, DeviceKind kind);
// The same for a kind's text as a request names it: any text but "mobile"
// gets the rules of the other kinds, and messages name the text as given.
Status CheckLayout(const AgentInfo& agent, std::string_view kind);

// Ok, or the first fault of a tech instance's layout for the org with this
// handle (which names the org's directory under the tech root).
Status CheckTechLayout(const AgentInfo& agent, std::string_view handle);

}  // namespace korvel::protocol
