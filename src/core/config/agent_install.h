// Core's agent install lines: where they come from and the cache of the
// set last built (Core::AgentInstall, refreshed by core/fleet/installlines.h).
// The source is set before start-up; mu guards the cache. Core's default
// (NoAgentInstall) has no source to refresh from, so it never holds a set.
#pragma once

#include <boost/describe.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace korvel::core {

struct Core;
struct AgentInstall;

// One install file of an agent release.
struct InstallFile {
  std::string name;
  std::string url;
  std::string sha256;
};

// The published agent install lines of one release.
struct InstallLineSet {
  std::string version;
  std::string windows;
  std::string linux_;                        // "linux" (the gnu dialect defines linux as a macro)
  std::map<std::string, InstallFile> files;  // "windows", "linux"
};

// Where the install lines come from (AgentInstall::Source). Called from
// the refresh task.
class InstallSource {
 public:
  virtual ~InstallSource() = default;
  // One refresh of ai's cached set (RefreshAgentInstall). A release store
  // answers RebuildAgentInstall with its fetch.
  virtual Status Refresh(Core& c, const Context& ctx, AgentInstall& ai) const = 0;
};

// The default: no release store to fetch from, so a refresh reads nothing,
// leaves the cache as it is and answers Ok.
class NoInstallSource final : public InstallSource {
 public:
  Status Refresh(Core&, const Context&, AgentInstall&) const override { return Ok(); }
};

// Core's agent install source and the cache of its lines (Core::AgentInstall).
struct AgentInstall {
  std::string Store;  // where the manifests are fetched from
  std::shared_ptr<const InstallSource> Source = std::make_shared<NoInstallSource>();

  Mutex mu;
  std::optional<InstallLineSet> set GUARDED_BY(mu);
};

BOOST_DESCRIBE_STRUCT(InstallFile, (), (name, url, sha256))
BOOST_DESCRIBE_STRUCT(InstallLineSet, (), (version, windows, linux_, files))

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::InstallLineSet);
