// Test-only: an Integrations port whose calls go to functions a test sets,
// each unset one answering as the default does. FakeIntegrations(core)
// installs one on the Core (once) and hands back its functions; set them
// before the code under test runs.
#pragma once

#include <functional>
#include <memory>

#include "core/core.h"
#include "core/ports/integrations.h"

namespace korvel::core::ports::testing {

struct IntegrationFuncs {
  std::function<void(const Context&, std::string_view org_id, std::string_view kind,
                     std::string_view msg)>
      Notify;
  std::function<void(const Context&, std::string_view org_id, std::string_view kind,
                     std::string_view msg)>
      Alarm;
  std::function<void(std::string_view event, const std::map<std::string, std::string>& props)>
      Report;
  std::function<Status(const Context&, std::string_view org_id, std::string_view cert_pem,
                       bool key_compromise)>
      RevokeTLS;
  std::function<void()> TLSKick;
  std::function<Result<std::vector<std::string>>(const Context&)> GatedZones;
  std::function<Result<bool>(const Context&, std::string_view zone, std::string_view handle)>
      Undelegate;
  std::function<Status(const Context&, std::string_view bug_id, int64_t issue)> RemoveBugIssue;
};

class FuncIntegrations : public Integrations {
 public:
  IntegrationFuncs f;

  void Notify(const Context& ctx, std::string_view org, std::string_view kind,
              std::string_view msg) const override {
    if (f.Notify) f.Notify(ctx, org, kind, msg);
  }
  bool OffersAlarm() const override { return static_cast<bool>(f.Alarm); }
  bool OffersReport() const override { return static_cast<bool>(f.Report); }
  void Alarm(const Context& ctx, std::string_view org, std::string_view kind,
             std::string_view msg) const override {
    if (f.Alarm) f.Alarm(ctx, org, kind, msg);
  }
  void Report(std::string_view event,
              const std::map<std::string, std::string>& props) const override {
    if (f.Report) f.Report(event, props);
  }
  bool OffersRevokeTLS() const override { return static_cast<bool>(f.RevokeTLS); }
  Status RevokeTLS(const Context& ctx, std::string_view org, std::string_view pem,
                   bool key_compromise) const override {
    if (!f.RevokeTLS) return Integrations::RevokeTLS(ctx, org, pem, key_compromise);
    return f.RevokeTLS(ctx, org, pem, key_compromise);
  }
  void TLSKick() const override {
    if (f.TLSKick) f.TLSKick();
  }
  Result<std::vector<std::string>> GatedZones(const Context& ctx) const override {
    if (!f.GatedZones) return Integrations::GatedZones(ctx);
    return f.GatedZones(ctx);
  }
  bool OffersUndelegate() const override { return static_cast<bool>(f.Undelegate); }
  Result<bool> Undelegate(const Context& ctx, std::string_view zone,
                          std::string_view handle) const override {
    if (!f.Undelegate) return Integrations::Undelegate(ctx, zone, handle);
    return f.Undelegate(ctx, zone, handle);
  }
  bool OffersRemoveBugIssue() const override { return static_cast<bool>(f.RemoveBugIssue); }
  Status RemoveBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const override {
    if (!f.RemoveBugIssue) return Integrations::RemoveBugIssue(ctx, bug_id, issue);
    return f.RemoveBugIssue(ctx, bug_id, issue);
  }
};

// The functions of the core's fake integrations, installed on first use.
inline IntegrationFuncs& FakeIntegrations(Core& c) {
  if (auto* have = dynamic_cast<const FuncIntegrations*>(c.Integrations.get()))
    return const_cast<FuncIntegrations*>(have)->f;  // made non-const below
  auto fake = std::make_shared<FuncIntegrations>();
  c.Integrations = fake;
  return fake->f;
}

}  // namespace korvel::core::ports::testing
