// Test-only: an Integrations port whose calls go to functions a test sets,
// each unset one answering as the default does. FakeIntegrations(core)
// installs one on the Core (once) and hands back its functions; set them
// before the code under test runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/core.h"
#include "core/ports/integrations.h"

namespace korvel::core::ports::testing {

struct IntegrationFuncs {
  std::function<void(const Context&, const OrgID& org_id, std::string_view kind,
                     std::string_view msg)>
      Notify;
  // The instance's alarm has no org.
  std::function<void(const Context&, const std::optional<OrgID>& org_id, std::string_view kind,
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

class FuncIntegrations : public Integrations, TLSRevocation, Delegations {
 public:
  IntegrationFuncs f;

  const TLSRevocation* ACME() const override { return f.RevokeTLS ? this : nullptr; }
  Result<std::vector<std::string>> GatedZones(const Context& ctx) const override {
    if (!f.GatedZones) return NoIntegrations()->GatedZones(ctx);
    return f.GatedZones(ctx);
  }
  const Delegations* ParentZone() const override { return f.Undelegate ? this : nullptr; }

 private:
  void notify(const Context& ctx, const OrgID& org, std::string_view kind,
              std::string_view msg) const override {
    if (f.Notify) f.Notify(ctx, org, kind, msg);
  }
  bool alarm(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) const override {
    if (!f.Alarm) return NoIntegrations()->Alarm(ctx, org, kind, msg);
    f.Alarm(ctx, org, kind, msg);
    return true;
  }
  bool report(std::string_view event,
              const std::map<std::string, std::string>& props) const override {
    if (!f.Report) return false;  // as the default answers
    f.Report(event, props);
    return true;
  }
  Status revokeTLS(const Context& ctx, const OrgID& org, std::string_view pem,
                   bool key_compromise) const override {
    return f.RevokeTLS(ctx, org, pem, key_compromise);
  }
  void tlsKick() const override {
    if (f.TLSKick) f.TLSKick();
  }
  Result<bool> undelegate(const Context& ctx, std::string_view zone,
                          std::string_view handle) const override {
    return f.Undelegate(ctx, zone, handle);
  }
  Status removeBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const override {
    if (!f.RemoveBugIssue) return NoIntegrations()->RemoveBugIssue(ctx, bug_id, issue);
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
