// What the device render reads out of a device's stored JSON: the agent
// report (where its overlay engine keeps its files, which adapter it runs,
// its operating system) and the site-node image an org pins. Unreadable
// values mean "not reported"; nothing here fails. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/org/settings.h"
#include "protocol/records.h"
#include "render/profile/paths.h"

namespace korvel::core {

// The file layout a machine reported, as the configuration renders it.
struct reportedLayout {
  std::optional<render::profile::PKIPaths> PKI;  // none: not reported
  std::string TunDev;                            // empty: not reported
  bool operator==(const reportedLayout&) const = default;
};

// The agent report stored with a device; an empty report when it doesn't
// decode.
protocol::AgentInfo agentReport(const json::RawJson& agent);

// The report's layout when CheckLayout passes it for the device kind; else
// an empty layout.
reportedLayout ReportedLayout(std::string_view kind, const protocol::AgentInfo& report);

// The report's operating system when it is "linux", "android" or
// "windows"; else empty.
std::string renderPlatform(const protocol::AgentInfo& report);

// The content of a node document, {"v":1,"image":<digest>}, when the org
// setting site_node_image is a JSON text holding a valid image digest.
std::optional<std::string> nodeDocContent(const SettingsMap& settings);

}  // namespace korvel::core
