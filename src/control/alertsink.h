// The control role's alarm sink, from the configuration's alerts section.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alarm/sink.h"
#include "base/error.h"
#include "control/config.h"
#include "core/ports/integrations.h"

namespace korvel::control {

// With alerts.appinsights_conn_env set, the variable it names must be
// non-empty ("alerts: %s is unset"); its value is the sink's connection
// string (a malformed one gets the sink's refusal unchanged). Otherwise a
// log-only sink, announced on log as "korvel control: alerts go to the log
// only (no alerts sink configured)".
Result<std::shared_ptr<alarm::Sink>> alertSink(const Config& cfg,
                                               const std::function<void(std::string_view)>& log);

// The integrations built beside the sink (the DNS authority's delegations
// and gated zones, the issue tracker's removal of filed issues, the TLS
// issuer's revocation and wake-up): each unset one is absent.
struct IntegrationParts {
  std::function<Status(const Context&, std::string_view org, std::string_view cert_pem,
                       bool key_compromise)>
      RevokeTLS;
  std::function<void()> TLSKick;
  std::function<Result<bool>(const Context&, std::string_view zone, std::string_view handle)>
      Undelegate;
  std::function<Result<std::vector<std::string>>(const Context&)> GatedZones;
  std::function<Status(const Context&, std::string_view bug_id, int64_t issue)> RemoveBugIssue;
};

// Core's integrations on the sink: notices, alarms and events go to it, the
// rest to the parts given; every other integration is absent (the port's
// default).
std::shared_ptr<const core::ports::Integrations> SinkIntegrations(std::shared_ptr<alarm::Sink> sink,
                                                                  IntegrationParts parts = {});

}  // namespace korvel::control
