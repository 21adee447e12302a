// Agent install lines: the one-line Windows and Linux installers handed out
// with join codes, built from one agent release's release-signed manifest
// and cached on Core. The refresh task is the only writer of the cache; mints
// read it under AgentInstall::mu. A built set is never changed, so readers
// keep using the copy they got.
#pragma once

#include <boost/describe.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/release_key_role.h"
#include "base/release_kind.h"
#include "core/config/agent_install.h"
#include "core/core.h"

namespace korvel::core {

struct ReleaseManifest;

// A fetch of one agent release's manifest, verified against the release
// root: what a release store hands the rebuild of the lines.
using ManifestFetch = std::function<Result<std::shared_ptr<const ReleaseManifest>>(
    const Context&, std::string_view version)>;

// A fetched release manifest and the role of the release key that signed it
// (release or canary); files maps a key to its raw JSON record.
struct ReleaseManifest {
  std::string product;
  std::string version;
  std::optional<ReleaseKind> kind;  // none: a kind this control doesn't know
  std::map<std::string, json::RawJson> files;
  bool verified = false;
  ReleaseKeyRole role{};
};

// The fixed https origin the install lines download from; also the control
// role's default release store.
inline constexpr std::string_view kAgentDownloadBase = "https://get.korvel.dev";

// The parsed lines resource: key -> line.
std::map<std::string, std::string> getLines();

// False for "", ".", ".." and names holding a path, query, escape, blank or
// quote character.
bool plainFileName(std::string_view name);

// The line set of that release from its manifest. Errors read
// "install lines: agent <version>: ...".
Result<InstallLineSet> BuildInstallLines(std::string_view store, std::string_view version,
                                         const ReleaseManifest* manifest);

// The agent release the lines should name now: the newest one on the early
// ring for 24 hours, 2.0.34 or later, in the store's folder and not halted.
// Empty when none qualifies.
Result<std::string> earlyAgentRelease(Core& c, const Context& ctx, std::string_view store);

// Picks, fetches and builds; none (and no error) when no release qualifies.
Result<std::optional<InstallLineSet>> verifyAgentInstall(Core& c, const Context& ctx,
                                                         std::string_view store,
                                                         const ManifestFetch& fetch);

// Rebuilds ai's cached set from fetch's manifests (none after a failure)
// and returns the build's error.
Status RebuildAgentInstall(Core& c, const Context& ctx, AgentInstall& ai,
                           const ManifestFetch& fetch);

// The refresh of Core's install lines by their source; Ok without them.
Status RefreshAgentInstall(Core& c, const Context& ctx);

// Refreshes at once and then every 600 s until ctx ends, logging failures.
void RunAgentInstall(Core& c, const Context& ctx);

// The cached set when it is of that version.
std::optional<InstallLineSet> current(AgentInstall& ai, std::string_view version);

// The set a join code carries now; none on any problem.
std::optional<InstallLineSet> AgentInstallLines(Core& c, const Context& ctx);

}  // namespace korvel::core
