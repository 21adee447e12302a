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

// The TLS issuer as Core's integrations reach it: its ACME authority's
// revocation and its wake-up. May be called from any task.
class TLSPart {
 public:
  virtual ~TLSPart() = default;
  // The authority that revokes TLS certificates (null: none configured,
  // as Integrations::ACME answers).
  virtual const core::ports::TLSRevocation* ACME() const = 0;
  // Wakes the issuer.
  virtual void Kick() const = 0;
};

// The default: no TLS issuer here, so no authority, and a kick wakes
// nothing.
class NoTLS final : public TLSPart {
 public:
  const core::ports::TLSRevocation* ACME() const override { return nullptr; }
  void Kick() const override {}
};

// The DNS authority as Core's integrations reach it: the zones it gates
// and the parent zone's delegations. May be called from any task.
class ZonePart {
 public:
  virtual ~ZonePart() = default;
  virtual Result<std::vector<std::string>> GatedZones(const Context& ctx) const = 0;
  // The delegations (null: none removable here, as Integrations::ParentZone
  // answers).
  virtual const core::ports::Delegations* ParentZone() const = 0;
};

// The default: no DNS authority here, so no gated zone and no parent zone.
class NoZones final : public ZonePart {
 public:
  Result<std::vector<std::string>> GatedZones(const Context& ctx) const override;
  const core::ports::Delegations* ParentZone() const override { return nullptr; }
};

// The issue tracker as the org purge reaches it: the removal of a filed
// bug report's issue. May be called from any task.
class IssuePart {
 public:
  virtual ~IssuePart() = default;
  virtual Status RemoveBugIssue(const Context& ctx, std::string_view bug_id,
                                int64_t issue) const = 0;
};

// The default: no issue tracker here, so the integrations' refusal
// "core: RemoveBugIssue isn't built in this build".
class NoIssues final : public IssuePart {
 public:
  Status RemoveBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const override;
};

// The integrations built beside the sink (the DNS authority's delegations
// and gated zones, the issue tracker's removal of filed issues, the TLS
// issuer's revocation and wake-up), each the default until built.
struct IntegrationParts {
  std::shared_ptr<const TLSPart> TLS = std::make_shared<NoTLS>();
  std::shared_ptr<const ZonePart> Zones = std::make_shared<NoZones>();
  std::shared_ptr<const IssuePart> Issues = std::make_shared<NoIssues>();
};

// Core's integrations on the sink: notices, alarms and events go to it, the
// rest to the parts given; every other integration is absent (the port's
// default).
std::shared_ptr<const core::ports::Integrations> SinkIntegrations(std::shared_ptr<alarm::Sink> sink,
                                                                  IntegrationParts parts = {});

}  // namespace korvel::control
