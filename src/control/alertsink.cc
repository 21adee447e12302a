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

class sinkIntegrations : public core::ports::Integrations,
                         core::ports::TLSRevocation,
                         core::ports::Delegations {
 public:
  sinkIntegrations(std::shared_ptr<alarm::Sink> s, IntegrationParts z)
      : s_(std::move(s)), z_(std::move(z)) {}
  void Notify(const Context& ctx, std::string_view org, std::string_view kind,
              std::string_view msg) const override {
    s_->Notice(ctx, org, kind, msg);
  }
  bool Alarm(const Context& ctx, std::string_view org, std::string_view kind,
             std::string_view msg) const override {
    s_->Alert(ctx, org, kind, msg);
    return true;
  }
  bool Report(std::string_view event,
              const std::map<std::string, std::string>& props) const override {
    s_->Event(event, props);
    return true;
  }
  const core::ports::TLSRevocation* ACME() const override { return z_.RevokeTLS ? this : nullptr; }
  Status RevokeTLS(const Context& ctx, std::string_view org, std::string_view pem,
                   bool key_compromise) const override {
    return z_.RevokeTLS(ctx, org, pem, key_compromise);
  }
  void TLSKick() const override {
    if (z_.TLSKick) z_.TLSKick();
  }
  Result<std::vector<std::string>> GatedZones(const Context& ctx) const override {
    if (!z_.GatedZones) return core::ports::NoIntegrations()->GatedZones(ctx);
    return z_.GatedZones(ctx);
  }
  const core::ports::Delegations* ParentZone() const override {
    return z_.Undelegate ? this : nullptr;
  }
  Result<bool> Undelegate(const Context& ctx, std::string_view zone,
                          std::string_view handle) const override {
    return z_.Undelegate(ctx, zone, handle);
  }
  Status RemoveBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const override {
    if (!z_.RemoveBugIssue)
      return core::ports::NoIntegrations()->RemoveBugIssue(ctx, bug_id, issue);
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
