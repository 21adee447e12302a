#include "core/ports/integrations.h"

#include "core/service/errors.h"

namespace korvel::core::ports {

void Integrations::Notify(const Context&, std::string_view, std::string_view,
                          std::string_view) const {}

bool Integrations::OffersAlarm() const { return false; }

bool Integrations::OffersReport() const { return false; }

void Integrations::Alarm(const Context&, std::string_view, std::string_view,
                         std::string_view) const {}

void Integrations::Report(std::string_view, const std::map<std::string, std::string>&) const {}

bool Integrations::OffersRevokeTLS() const { return false; }

Status Integrations::RevokeTLS(const Context&, std::string_view, std::string_view, bool) const {
  return Fail(NotBuilt("RevokeTLS"));
}

void Integrations::TLSKick() const {}

Result<std::vector<std::string>> Integrations::GatedZones(const Context&) const {
  return std::vector<std::string>{};
}

bool Integrations::OffersUndelegate() const { return false; }

Result<bool> Integrations::Undelegate(const Context&, std::string_view, std::string_view) const {
  return Fail(NotBuilt("Undelegate"));
}

bool Integrations::OffersRemoveBugIssue() const { return false; }

Status Integrations::RemoveBugIssue(const Context&, std::string_view, int64_t) const {
  return Fail(NotBuilt("RemoveBugIssue"));
}

std::shared_ptr<const Integrations> NoIntegrations() {
  static const std::shared_ptr<const Integrations> none = std::make_shared<Integrations>();
  return none;
}

}  // namespace korvel::core::ports
