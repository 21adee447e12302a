#include "core/ports/integrations.h"

#include "core/service/errors.h"

namespace korvel::core::ports {

void DefaultIntegrations::Notify(const Context&, const OrgID&, std::string_view,
                                 std::string_view) const {}

bool DefaultIntegrations::Alarm(const Context&, const std::optional<OrgID>&, std::string_view,
                                std::string_view) const {
  return false;
}

bool DefaultIntegrations::Report(std::string_view,
                                 const std::map<std::string, std::string>&) const {
  return false;
}

const TLSRevocation* DefaultIntegrations::ACME() const { return nullptr; }

void DefaultIntegrations::TLSKick() const {}

Result<std::vector<std::string>> DefaultIntegrations::GatedZones(const Context&) const {
  return std::vector<std::string>{};
}

const Delegations* DefaultIntegrations::ParentZone() const { return nullptr; }

Status DefaultIntegrations::RemoveBugIssue(const Context&, std::string_view, int64_t) const {
  return Fail(NotBuilt("RemoveBugIssue"));
}

std::shared_ptr<const Integrations> NoIntegrations() {
  static const std::shared_ptr<const Integrations> none = std::make_shared<DefaultIntegrations>();
  return none;
}

}  // namespace korvel::core::ports
