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

Result<std::vector<std::string>> NoZones::GatedZones(const Context& ctx) const {
  return core::ports::NoIntegrations()->GatedZones(ctx);
}

Status NoIssues::RemoveBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const {
  return core::ports::NoIntegrations()->RemoveBugIssue(ctx, bug_id, issue);
}

namespace {

class sinkIntegrations : public core::ports::Integrations {
 public:
  sinkIntegrations(std::shared_ptr<alarm::Sink> s, IntegrationParts z)
      : s_(std::move(s)), z_(std::move(z)) {}
  const core::ports::TLSRevocation* ACME() const override { return z_.TLS->ACME(); }
  Result<std::vector<std::string>> GatedZones(const Context& ctx) const override {
    return z_.Zones->GatedZones(ctx);
  }
  const core::ports::Delegations* ParentZone() const override { return z_.Zones->ParentZone(); }

 private:
  void notify(const Context& ctx, const OrgID& org, std::string_view kind,
              std::string_view msg) const override {
    s_->Notice(ctx, org, kind, msg);
  }
  bool alarm(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) const override {
    s_->Alert(ctx, org, kind, msg);
    return true;
  }
  bool report(std::string_view event,
              const std::map<std::string, std::string>& props) const override {
    s_->Event(event, props);
    return true;
  }
  void tlsKick() const override { z_.TLS->Kick(); }
  Status removeBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const override {
    return z_.Issues->RemoveBugIssue(ctx, bug_id, issue);
  }

  std::shared_ptr<alarm::Sink> s_;
  IntegrationParts z_;
};

}  // namespace

std::shared_ptr<const core::ports::Integrations> SinkIntegrations(std::shared_ptr<alarm::Sink> sink,
                                                                  IntegrationParts parts) {
  return std::make_shared<sinkIntegrations>(std::move(sink), std::move(parts));
}

}  // namespace korvel::control
