#include "control/alertsink.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace korvel::control {

Result<std::shared_ptr<alarm::Sink>> alertSink(const Config& cfg,
                                               const std::function<void(std::string_view)>& log) {
  std::string conn;
  if (cfg.alerts && !cfg.alerts->appinsights_conn_env.empty()) {
    const char* v = std::getenv(cfg.alerts->appinsights_conn_env.c_str());
    conn = v ? v : "";
    if (conn.empty())
      return Fail(fmt::format("alerts: {} is unset", cfg.alerts->appinsights_conn_env));
  }
  Result<std::shared_ptr<alarm::Sink>> sink = alarm::New(conn);
  if (!sink) return Fail(sink.error());
  if (!(*sink)->Remote())
    log("korvel control: alerts go to the log only (no alerts sink configured)\n");
  return sink;
}

namespace {

class sinkIntegrations : public core::ports::Integrations {
 public:
  explicit sinkIntegrations(std::shared_ptr<alarm::Sink> s) : s_(std::move(s)) {}
  void Notify(const Context& ctx, std::string_view org, std::string_view kind,
              std::string_view msg) const override {
    s_->Notice(ctx, org, kind, msg);
  }
  bool OffersAlarm() const override { return true; }
  void Alarm(const Context& ctx, std::string_view org, std::string_view kind,
             std::string_view msg) const override {
    s_->Alert(ctx, org, kind, msg);
  }
  void Report(std::string_view event,
              const std::map<std::string, std::string>& props) const override {
    s_->Event(event, props);
  }

 private:
  std::shared_ptr<alarm::Sink> s_;
};

}  // namespace

std::shared_ptr<const core::ports::Integrations> SinkIntegrations(
    std::shared_ptr<alarm::Sink> sink) {
  return std::make_shared<sinkIntegrations>(std::move(sink));
}

}  // namespace korvel::control
