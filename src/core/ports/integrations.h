// The outside integrations of the core service: notices to an org's people,
// operator alarms, telemetry events, the ACME authority (revocation, the
// issuer's wake-up, the zones the DNS authority gates), the parent zone's
// delegation and the bug tracker's issues. Core holds one, never null; the
// control role installs the built one at start-up, before any task starts.
// Every method may be called from any task at the same time.
//
// The default answers each call as an instance without that integration
// does: no notice, no alarm, no event, no wake-up, no gated zone, and a
// refusal for what can't be left undone silently. Where a caller words the
// missing integration itself, the Offers* query says whether it is there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel::core {

namespace ports {

class Integrations {
 public:
  virtual ~Integrations() = default;

  // A notice to the org's people, sent after the change committed; never
  // fails the caller. Default: no notice.
  virtual void Notify(const Context& ctx, std::string_view org_id, std::string_view kind,
                      std::string_view msg) const;
  // Whether operator alarms reach an operator. Default: no; a caller whose
  // alarm must not be lost logs it instead.
  virtual bool OffersAlarm() const;
  // An operator alarm (org empty for the instance). Default: no alarm.
  virtual void Alarm(const Context& ctx, std::string_view org_id, std::string_view kind,
                     std::string_view msg) const;
  // Whether telemetry events reach a sink. Default: no; a caller that keeps
  // memory of what it reported leaves it unchanged.
  virtual bool OffersReport() const;
  // A telemetry event. Default: nothing is reported.
  virtual void Report(std::string_view event,
                      const std::map<std::string, std::string>& props) const;

  // Whether an ACME authority revokes certificates here. Default: no, and
  // certificates are left unrevoked (each caller says so in its own words).
  virtual bool OffersRevokeTLS() const;
  // Revokes one TLS certificate at its ACME authority (an already revoked
  // one counts as done). Default: "core: RevokeTLS isn't built in this build".
  virtual Status RevokeTLS(const Context& ctx, std::string_view org_id, std::string_view cert_pem,
                           bool key_compromise) const;
  // Wakes the TLS issuer. Default: nothing happens.
  virtual void TLSKick() const;
  // The zones the DNS authority gates. Default: none.
  virtual Result<std::vector<std::string>> GatedZones(const Context& ctx) const;

  // Whether the parent zone's delegations can be removed here. Default: no,
  // and a purge reports they must be removed by hand.
  virtual bool OffersUndelegate() const;
  // Removes a deleted org's NS and DS from the parent zone; true when done.
  // Default: "core: Undelegate isn't built in this build".
  virtual Result<bool> Undelegate(const Context& ctx, std::string_view zone,
                                  std::string_view handle) const;

  // Whether filed bug reports' issues can be removed here. Default: no, and
  // a purge that finds filed issues fails.
  virtual bool OffersRemoveBugIssue() const;
  // Removes a filed bug report's issue. Default: "core: RemoveBugIssue
  // isn't built in this build".
  virtual Status RemoveBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const;
};

// The default: every integration absent. One shared instance.
std::shared_ptr<const Integrations> NoIntegrations();

}  // namespace ports
}  // namespace korvel::core
