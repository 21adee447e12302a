// What the predecessor verbs call of the predecessor import: import,
// verify and shadow runs, the legacy trust document's preparation and
// signed import, and the cohort hand-off, each answering its report as
// JSON. The control role sets Server::Import when it builds one; a server
// without it holds NoImportService, which answers each of those verbs
// "core: <operation> isn't built in this build" after the verb's own
// checks. Set once at start, then only read from any request task.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"

namespace korvel::adminapi {

// A report, and beside it the run's error (a report may come with one).
struct ImportAnswer {
  boost::json::value report;
  Status err;
};

struct ImportService {
  virtual ~ImportService() = default;
  // Reads the export directory at source first; its failure is a refusal
  // with the reader's text.
  virtual ImportAnswer Import(const Context& ctx, std::string_view source, std::string_view handle,
                              const std::optional<IPPrefix>& v6, bool dry_run,
                              std::string_view actor) = 0;
  virtual ImportAnswer Verify(const Context& ctx, std::string_view source,
                              std::string_view handle) = 0;
  virtual ImportAnswer Shadow(const Context& ctx, const OrgID& org) = 0;
  virtual Result<boost::json::value> PrepareLegacy(const Context& ctx, const OrgID& org,
                                                   std::span<const uint8_t> root_pub,
                                                   const std::vector<std::string>& urls, Time now,
                                                   std::string_view actor) = 0;
  virtual Result<int64_t> ImportSigned(const Context& ctx, const OrgID& org,
                                       std::string_view envelope, Time now,
                                       std::string_view actor) = 0;
  virtual ImportAnswer Handoff(const Context& ctx, const OrgID& org, std::string_view cohort,
                               bool allow_pending, bool cancel, std::string_view actor) = 0;
};

// A build without the predecessor import: each operation answers "core:
// <operation> isn't built in this build".
class NoImportService final : public ImportService {
 public:
  ImportAnswer Import(const Context& ctx, std::string_view source, std::string_view handle,
                      const std::optional<IPPrefix>& v6, bool dry_run,
                      std::string_view actor) override;
  ImportAnswer Verify(const Context& ctx, std::string_view source,
                      std::string_view handle) override;
  ImportAnswer Shadow(const Context& ctx, const OrgID& org) override;
  Result<boost::json::value> PrepareLegacy(const Context& ctx, const OrgID& org,
                                           std::span<const uint8_t> root_pub,
                                           const std::vector<std::string>& urls, Time now,
                                           std::string_view actor) override;
  Result<int64_t> ImportSigned(const Context& ctx, const OrgID& org, std::string_view envelope,
                               Time now, std::string_view actor) override;
  ImportAnswer Handoff(const Context& ctx, const OrgID& org, std::string_view cohort,
                       bool allow_pending, bool cancel, std::string_view actor) override;
};

}  // namespace korvel::adminapi
