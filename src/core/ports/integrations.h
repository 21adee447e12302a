// The outside integrations of the core service: notices to an org's people,
// operator alarms, telemetry events, the ACME authority (revocation, the
// issuer's wake-up, the zones the DNS authority gates), the parent zone's
// delegation and the bug tracker's issues. Core holds one, never null; the
// control role installs the built one at start-up, before any task starts.
// Every method may be called from any task at the same time.
//
// Nothing leaves under a dry run (store::IsDryRun): each call that sends,
// revokes or wakes something is checked here, once, by the public member,
// which passes only a call made outside a dry run to the implementation's
// private one; an implementation can't skip the check and no caller need
// make it. A dry run's answer is the one a sent call would have given.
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
  // one counts as done); a dry run revokes nothing and answers done.
  Status RevokeTLS(const Context& ctx, const OrgID& org, std::string_view cert_pem,
                   bool key_compromise) const;

 private:
  virtual Status revokeTLS(const Context& ctx, const OrgID& org, std::string_view cert_pem,
                           bool key_compromise) const = 0;
};

// The parent zone's delegations, an optional part of Integrations.
class Delegations {
 public:
  virtual ~Delegations() = default;
  // Removes a deleted org's NS and DS from the parent zone; true when done
  // (a dry run removes nothing and answers true).
  Result<bool> Undelegate(const Context& ctx, std::string_view zone, std::string_view handle) const;

 private:
  virtual Result<bool> undelegate(const Context& ctx, std::string_view zone,
                                  std::string_view handle) const = 0;
};

class Integrations {
 public:
  virtual ~Integrations() = default;

  // A notice to the org's people, sent after the change committed; never
  // fails the caller. None for a dry run. Default: no notice.
  void Notify(const Context& ctx, const OrgID& org, std::string_view kind,
              std::string_view msg) const;
  // An operator alarm (org none for the instance); whether it reached an
  // operator. Default: no alarm (false); a caller whose alarm must not be
  // lost logs it instead. A dry run raises none and answers true: nothing
  // happened that an operator must hear of.
  bool Alarm(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) const;
  // A telemetry event; whether it reached a sink. Default: nothing is
  // reported (false); a caller that keeps memory of what it reported leaves
  // it unchanged. A dry run reports nothing and answers false.
  bool Report(const Context& ctx, std::string_view event,
              const std::map<std::string, std::string>& props) const;

  // The ACME authority that revokes TLS certificates, where one is
  // configured here. Default: none (null), and certificates are left
  // unrevoked (each caller says so in its own words).
  virtual const TLSRevocation* ACME() const = 0;
  // Wakes the TLS issuer; not for a dry run. Default: nothing happens.
  void TLSKick(const Context& ctx) const;
  // The zones the DNS authority gates. Default: none.
  virtual Result<std::vector<std::string>> GatedZones(const Context& ctx) const = 0;

  // The parent zone's delegations, where they can be removed here.
  // Default: none (null), and a purge reports they must be removed by hand.
  virtual const Delegations* ParentZone() const = 0;

  // Removes a filed bug report's issue (a dry run removes none and answers
  // done). Default: "core: RemoveBugIssue isn't built in this build", and a
  // purge that finds filed issues fails.
  Status RemoveBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const;

 private:
  // What the public members above pass on, never under a dry run.
  virtual void notify(const Context& ctx, const OrgID& org, std::string_view kind,
                      std::string_view msg) const = 0;
  virtual bool alarm(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
                     std::string_view msg) const = 0;
  virtual bool report(std::string_view event,
                      const std::map<std::string, std::string>& props) const = 0;
  virtual void tlsKick() const = 0;
  virtual Status removeBugIssue(const Context& ctx, std::string_view bug_id,
                                int64_t issue) const = 0;
};

// The default: every integration absent (see above).
class DefaultIntegrations final : public Integrations {
 public:
  const TLSRevocation* ACME() const override;
  Result<std::vector<std::string>> GatedZones(const Context& ctx) const override;
  const Delegations* ParentZone() const override;

 private:
  void notify(const Context& ctx, const OrgID& org, std::string_view kind,
              std::string_view msg) const override;
  bool alarm(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) const override;
  bool report(std::string_view event,
              const std::map<std::string, std::string>& props) const override;
  void tlsKick() const override;
  Status removeBugIssue(const Context& ctx, std::string_view bug_id, int64_t issue) const override;
};

// The one shared DefaultIntegrations.
std::shared_ptr<const Integrations> NoIntegrations();

}  // namespace ports
}  // namespace korvel::core
