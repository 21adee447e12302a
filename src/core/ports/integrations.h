// The outside integrations of the core service: notices to an org's people,
// operator alarms, telemetry events, the ACME authority (revocation, the
// issuer's wake-up, the zones the DNS authority gates), the parent zone's
// delegation and the bug tracker's issues. Core holds one, never null; the
// control role installs the built one at start-up, before any task starts.
// Every method may be called from any task at the same time.
//
// Integrations is the interface; DefaultIntegrations, the default, answers
// each call as an instance without that integration does: no notice, no
// alarm, no event, no wake-up, no gated zone, no ACME authority and no
// parent zone, and the refusal NotBuilt (core/service/errors.h) for a bug
// issue that can't be left in place silently. A caller that words a missing
// integration itself tells it by the answer: Alarm's and Report's false,
// the refusal's kErrNotBuilt, or the optional part's null (ACME and
// ParentZone, which callers must know of before they start).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

namespace ports {

// The ACME authority's revocation, an optional part of Integrations.
class TLSRevocation {
 public:
  virtual ~TLSRevocation() = default;
  // Revokes one TLS certificate at its ACME authority (an already revoked
  // one counts as done).
  virtual Status RevokeTLS(const Context& ctx, const OrgID& org, std::string_view cert_pem,
                           bool key_compromise) const = 0;
};

// The parent zone's delegations, an optional part of Integrations.
class Delegations {
 public:
  virtual ~Delegations() = default;
  // Removes a deleted org's NS and DS from the parent zone; true when done.
  virtual Result<bool> Undelegate(const Context& ctx, std::string_view zone,
                                  std::string_view handle) const = 0;
};

class Integrations {
 public:
  virtual ~Integrations() = default;

  // A notice to the org's people, sent after the change committed; never
  // fails the caller. Default: no notice.
  virtual void Notify(const Context& ctx, const OrgID& org, std::string_view kind,
                      std::string_view msg) const = 0;
  // An operator alarm (org none for the instance); whether it reached an
  // operator. Default: no alarm (false); a caller whose alarm must not be
  // lost logs it instead.
  virtual bool Alarm(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
                     std::string_view msg) const = 0;
  // A telemetry event; whether it reached a sink. Default: nothing is
  // reported (false); a caller that keeps memory of what it reported leaves
  // it unchanged.
  virtual bool Report(std::string_view event,
                      const std::map<std::string, std::string>& props) const = 0;

  // The ACME authority that revokes TLS certificates, where one is
  // configured here. Default: none (null), and certificates are left
  // unrevoked (each caller says so in its own words).
  virtual const TLSRevocation* ACME() const = 0;
  // Wakes the TLS issuer. Default: nothing happens.
  virtual void TLSKick() const = 0;
  // The zones the DNS authority gates. Default: none.
  virtual Result<std::vector<std::string>> GatedZones(const Context& ctx) const = 0;

  // The parent zone's delegations, where they can be removed here.
  // Default: none (null), and a purge reports they must be removed by hand.
  virtual const Delegations* ParentZone() const = 0;

  // Removes a filed bug report's issue. Default: "core: RemoveBugIssue
  // isn't built in this build", and a purge that finds filed issues fails.
  virtual Status RemoveBugIssue(const Context& ctx, std::string_view bug_id,
                                int64_t issue) const = 0;
};

// The default: every integration absent (see above).
class DefaultIntegrations final : public Integrations {
 public:
  void Notify(const Context& ctx, const OrgID& org, std::string_view kind,
              std::string_view msg) const override;
  bool Alarm(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) const override;
  bool Report(std::string_view event,
              const std::map<std::string, std::string>& props) const override;
  const TLSRevocation* ACME() const override;
  void TLSKick() const override;
  Result<std::vector<std::string>> GatedZones(const Context& ctx) const override;
  const Delegations* ParentZone() const override;
  Status RemoveBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const override;
};

// The one shared DefaultIntegrations.
std::shared_ptr<const Integrations> NoIntegrations();

}  // namespace ports
}  // namespace korvel::core
