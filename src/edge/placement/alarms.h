// Where the placement passes and the probe pass raise their alarms: the
// job runner's alarm state, which sends a new alarm, reminds hourly and
// clears it at the raising job's next clean pass. Called from the pass's
// own task, one pass at a time per reconciler or prober.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/ids.h"

namespace korvel::edge::placement {

class Alarms {
 public:
  virtual ~Alarms() = default;
  // Raises an alarm of the org (none: instance-wide) of that kind.
  virtual void Alert(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
                     std::string_view msg) const = 0;
  // Alert with a subject, so one kind holds one alarm per subject.
  virtual void AlertAs(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
                       std::string_view subject, std::string_view msg) const = 0;
  // Keeps the raising job's alarms of that org and subject open this pass.
  virtual void Hold(const Context& ctx, const std::optional<OrgID>& org,
                    std::string_view subject) const = 0;
};

// The default: no alarm state here, so nothing is raised or held.
class NoAlarms final : public Alarms {
 public:
  void Alert(const Context&, const std::optional<OrgID>&, std::string_view,
             std::string_view) const override {}
  void AlertAs(const Context&, const std::optional<OrgID>&, std::string_view, std::string_view,
               std::string_view) const override {}
  void Hold(const Context&, const std::optional<OrgID>&, std::string_view) const override {}
};

}  // namespace korvel::edge::placement
