// The alarm sink as the runner's Alerts (with its clears) and Heart. Safe
// from any thread, as the sink is.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "alarm/sink.h"
#include "base/ids.h"
#include "jobs/runner.h"

namespace korvel::jobs {

class SinkAlerts : public Alerter, public Heartbeater {
 public:
  explicit SinkAlerts(std::shared_ptr<alarm::Sink> sink) : sink_(std::move(sink)) {}
  void Alert(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) override {
    sink_->Alert(ctx, org, kind, msg);
  }
  void Clear(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) override {
    sink_->Clear(ctx, org, kind, msg);
  }
  void Beat(std::string_view name, const Props& props) override { sink_->Beat(name, props); }

 private:
  std::shared_ptr<alarm::Sink> sink_;
};

}  // namespace korvel::jobs
