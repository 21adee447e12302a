#include "control/alertsink.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "core/ports/integrations.h"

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
  sinkIntegrations(std::shared_ptr<alarm::Sink> s, IntegrationParts z)
      : s_(std::move(s)), z_(std::move(z)) {}
  void Notify(const Context& ctx, std::string_view org, std::string_view kind,
              std::string_view msg) const override {
    s_->Notice(ctx, org, kind, msg);
  }
  bool OffersAlarm() const override { return true; }
  bool OffersReport() const override { return true; }
  void Alarm(const Context& ctx, std::string_view org, std::string_view kind,
             std::string_view msg) const override {
    s_->Alert(ctx, org, kind, msg);
  }
  void Report(std::string_view event,
              const std::map<std::string, std::string>& props) const override {
    s_->Event(event, props);
  }
  bool OffersRevokeTLS() const override { return static_cast<bool>(z_.RevokeTLS); }
  Status RevokeTLS(const Context& ctx, std::string_view org, std::string_view pem,
                   bool key_compromise) const override {
    if (!z_.RevokeTLS) return Integrations::RevokeTLS(ctx, org, pem, key_compromise);
    return z_.RevokeTLS(ctx, org, pem, key_compromise);
  }
  void TLSKick() const override {
    if (z_.TLSKick) z_.TLSKick();
  }
  Result<std::vector<std::string>> GatedZones(const Context& ctx) const override {
    if (!z_.GatedZones) return Integrations::GatedZones(ctx);
    return z_.GatedZones(ctx);
  }
  bool OffersUndelegate() const override { return static_cast<bool>(z_.Undelegate); }
  Result<bool> Undelegate(const Context& ctx, std::string_view zone,
                          std::string_view handle) const override {
    if (!z_.Undelegate) return Integrations::Undelegate(ctx, zone, handle);
    return z_.Undelegate(ctx, zone, handle);
  }
  bool OffersRemoveBugIssue() const override { return static_cast<bool>(z_.RemoveBugIssue); }
  Status RemoveBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const override {
    if (!z_.RemoveBugIssue) return Integrations::RemoveBugIssue(ctx, bug_id, issue);
    return z_.RemoveBugIssue(ctx, bug_id, issue);
  }

 private:
  std::shared_ptr<alarm::Sink> s_;
  IntegrationParts z_;
};

}  // namespace

std::shared_ptr<const core::ports::Integrations> SinkIntegrations(std::shared_ptr<alarm::Sink> sink,
                                                                  IntegrationParts parts) {
  return std::make_shared<sinkIntegrations>(std::move(sink), std::move(parts));
}

}  // namespace korvel::control
