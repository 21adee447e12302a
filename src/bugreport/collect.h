// Collection on the person's computer: the draft made into a sealed report,
// optionally with the device agent's diagnostics, and the folder of three
// files the person reads. Nothing is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bugreport/guide.h"
#include "bugreport/report.h"

namespace korvel::bugreport {

inline constexpr std::string_view kAdminNote =
    "device diagnostics need a member of the local Administrators group (no elevation needed); on "
    "Linux run with sudo. The report was written without the device section.";

struct CollectOptions {
  std::string draft;
  bool with_device = false;
  std::string agent_exe;  // empty: InstalledAgentExe
  std::chrono::milliseconds diag_timeout{0};
  std::vector<std::string> unmask;
  redact::KnownNames known;
  bugreport::Versions versions;
  std::string os;  // empty: the system built for
  Time now;
  std::vector<std::string> notes;
};

struct Collection {
  std::optional<Report> report;
  std::vector<std::string> notes;
  bool needs_admin = false;
};

struct AgentDiag {
  std::optional<redact::Value> diag;
  std::string note;  // empty when diag was read
};
AgentDiag RunAgentDiag(const Context& ctx, const std::string& path,
                       const std::vector<std::string>& unmask, std::chrono::milliseconds timeout);

Result<Collection> Collect(const Context& ctx, const CollectOptions& opts);
Result<std::vector<std::string>> WriteReport(const std::string& folder, Collection& c);
std::string Preview(Collection& c);
std::string Counts(const std::map<std::string, int64_t>& m);

}  // namespace korvel::bugreport
