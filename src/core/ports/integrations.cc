/*
 * Puts a dry-run gate in front of each integration call that acts on the outside, and supplies the
 * answers of an instance with no integrations. Each public method either settles a dry run itself
 * or forwards to its private virtual, which therefore runs only for real calls. The default sends
 * nothing and hands out null for its optional parts, so a caller must test ACME and ParentZone
 * before using them.
 */
#include "core/ports/integrations.h"

#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core::ports {

Status TLSRevocation::RevokeTLS(const Context& ctx, const OrgID& org, std::string_view cert_pem,
                                bool key_compromise) const {
  if (store::IsDryRun(ctx)) return Ok();
  return revokeTLS(ctx, org, cert_pem, key_compromise);
}

Result<bool> Delegations::Undelegate(const Context& ctx, std::string_view zone,
                                     std::string_view handle) const {
  // Answered before zone and handle are looked at, so a dry run doesn't show that the delegation
  // exists or could be removed.
  if (store::IsDryRun(ctx)) return true;
  return undelegate(ctx, zone, handle);
}

void Integrations::Notify(const Context& ctx, const OrgID& org, std::string_view kind,
                          std::string_view msg) const {
  if (!store::IsDryRun(ctx)) notify(ctx, org, kind, msg);
}

bool Integrations::Alarm(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
                         std::string_view msg) const {
  // The short circuit keeps alarm from running in a dry run and yields true. Over the default a
  // dry run thus answers true, and a real call false.
  return store::IsDryRun(ctx) || alarm(ctx, org, kind, msg);
}

bool Integrations::Report(const Context& ctx, std::string_view event,
                          const std::map<std::string, std::string>& props) const {
  // The opposite of Alarm: a dry run yields false, so a caller doesn't record the event as
  // reported. The context stops here, as report takes none.
  return !store::IsDryRun(ctx) && report(event, props);
}

void Integrations::TLSKick(const Context& ctx) const {
  if (!store::IsDryRun(ctx)) tlsKick();
}

Status Integrations::RemoveBugIssue(const Context& ctx, std::string_view bug_id,
                                    int64_t issue) const {
  if (store::IsDryRun(ctx)) return Ok();
  return removeBugIssue(ctx, bug_id, issue);
}

void DefaultIntegrations::notify(const Context&, const OrgID&, std::string_view,
                                 std::string_view) const {}

bool DefaultIntegrations::alarm(const Context&, const std::optional<OrgID>&, std::string_view,
                                std::string_view) const {
  return false;
}

bool DefaultIntegrations::report(std::string_view,
                                 const std::map<std::string, std::string>&) const {
  return false;
}

const TLSRevocation* DefaultIntegrations::ACME() const { return nullptr; }

void DefaultIntegrations::tlsKick() const {}

Result<std::vector<std::string>> DefaultIntegrations::GatedZones(const Context&) const {
  // An empty list is a success, so callers can loop over it without treating the missing authority
  // as an error.
  return std::vector<std::string>{};
}

const Delegations* DefaultIntegrations::ParentZone() const { return nullptr; }

Status DefaultIntegrations::removeBugIssue(const Context&, std::string_view, int64_t) const {
  // An error rather than Ok, so that a caller can't take the issue for removed.
  return Fail(NotBuilt("RemoveBugIssue"));
}

std::shared_ptr<const Integrations> NoIntegrations() {
  static const std::shared_ptr<const Integrations> none = std::make_shared<DefaultIntegrations>();
  return none;
}

}  // namespace korvel::core::ports
