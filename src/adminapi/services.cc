// The named defaults of the admin server's services (an instance without
// them) and the adaptors over the grants engine and the registry server.
#include <utility>

#include "adminapi/allocator.h"
#include "adminapi/bugs.h"
#include "adminapi/grant_service.h"
#include "adminapi/importv0.h"
#include "adminapi/server.h"
#include "adminapi/tls_issuer.h"
#include "adminapi/verbs_common.h"
#include "base/ids.h"
#include "base/ip.h"
#include "core/service/errors.h"
#include "grants/engine.h"
#include "registry/rules.h"
#include "registry/server/server.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Bool;
using adminclient::Str;

namespace services_cc {

// A RunAnswer can carry an answer beside its error, as a write waiting for approval does, so the
// null states that there is nothing to show but the error.
RunAnswer refuse(Error e) { return {.answer = nullptr, .err = Fail(std::move(e))}; }

// The import calls' counterpart of refuse: no report, and an error that names the operation op.
ImportAnswer notBuilt(std::string_view op) {
  return {.report = nullptr, .err = Fail(core::NotBuilt(op))};
}

}  // namespace services_cc

// --- grants ---

RunAnswer NoGrants::Run(const GrantRun&, const Context&, Server&, Principal, const Args&,
                        const OrgID&) {
  // The run function is never called, so none of the verb's own work starts before the refusal.
  return services_cc::refuse(
      core::Refusef("grants aren't enabled on this instance (no registry configured)"));
}

std::map<std::string, registry::TrustNameView> NoGrants::PartnerNames(
    const Context&, const OrgID&, const std::vector<std::string>&) {
  // An empty map and not an error, so a caller that lists people goes on and just has no partner
  // to name.
  return {};
}

RunAnswer EngineGrants::Run(const GrantRun& run, const Context& ctx, Server& s, Principal p,
                            const Args& a, const OrgID& org) {
  // The verb's work is in run; this only adds the engine to its arguments. The principal is this
  // call's own copy and is moved on, so it can't be used after this line.
  return run(ctx, s, *engine_, std::move(p), a, org);
}

std::map<std::string, registry::TrustNameView> EngineGrants::PartnerNames(
    const Context& ctx, const OrgID& org, const std::vector<std::string>& ids) {
  std::map<std::string, registry::TrustNameView> named;
  // The engine may answer an id without a name. Those are dropped, so for ids a and b where only a
  // has a name the map holds a alone, and a caller must take a missing id as unnamed.
  for (auto& [id, name] : engine_->PartnerNames(ctx, org, ids))
    if (name) named.emplace(id, std::move(*name));
  return named;
}

// --- the registry allocator ---

RunAnswer NoAllocator::Reserve(const Context&, const Args&) const {
  return services_cc::refuse(core::Refusef("this instance isn't the registry allocator"));
}

// Fills in defaults for what the arguments leave out, then hands the reservation to the registry
// server. Every failure leaves as a refusal.
RunAnswer ServerAllocator::Reserve(const Context& ctx, const Args& a) const {
  IPPrefix prefix = registry::DefaultNATRegion();
  // An empty prefix counts as none given and keeps the default region.
  if (std::string text = Str(a, "prefix"); !text.empty()) {
    Result<IPPrefix> p = IPPrefix::Parse(text);
    // Text that doesn't parse is refused before the registry server is called, so nothing can have
    // been reserved by then.
    if (!p) return services_cc::refuse(core::Refusef("prefix: {}", p.error().text()));
    prefix = *p;
  }
  std::string purpose = Str(a, "purpose");
  // The default purpose applies whatever prefix was given, not just to the default region.
  if (purpose.empty()) purpose = "nat-region";
  Result<registry::server::ReserveResult> r =
      server_->Reserve(ctx, prefix, purpose, Bool(a, "check"));
  // Only the text of the registry's error is kept. Whatever kind it was, the caller sees a
  // refusal, so code further up can't tell the kinds apart.
  if (!r) return services_cc::refuse(Error::Wrap(core::kErrRefused, r.error().text()));
  return answer(r);
}

// --- TLS, bugs and the predecessor import ---

core::Answered<TLSResult> NoTLSIssuer::ReconcileOrg(const Context&, const OrgID&, std::string_view,
                                                    bool, bool, std::string_view) {
  // The answer here is a value, not a pointer, so it is left empty and err alone tells that
  // nothing was done.
  return {.answer = {}, .err = Fail(core::Refusef("ACME isn't configured on this instance"))};
}

// This and the other methods of the class ignore their arguments and fail with their own name,
// which tells the caller the operation that is absent. Renaming a method means changing its string
// too.
Result<core::BugSubmitAnswer> NoBugService::SubmitBug(const Context&, const OrgID&,
                                                      const std::optional<PersonID>&,
                                                      const std::optional<KeyID>&, std::string_view,
                                                      std::string_view) {
  return Fail(core::NotBuilt("SubmitBug"));
}
// Reads fail like the writes: an empty list would look like an instance that has the subsystem but
// no bugs.
Result<std::vector<core::BugListItem>> NoBugService::ListBugs(const Context&, const OrgID&,
                                                              const std::optional<PersonID>&,
                                                              const std::vector<Role>&) {
  return Fail(core::NotBuilt("ListBugs"));
}
Result<core::BugShown> NoBugService::ShowBug(const Context&, const OrgID&, std::string_view,
                                             const std::optional<PersonID>&,
                                             const std::vector<Role>&) {
  return Fail(core::NotBuilt("ShowBug"));
}
Result<core::BugWithdrawn> NoBugService::WithdrawBug(const Context&, const OrgID&, std::string_view,
                                                     const std::optional<PersonID>&,
                                                     const std::vector<Role>&, std::string_view) {
  return Fail(core::NotBuilt("WithdrawBug"));
}
Result<core::BugFixed> NoBugService::MarkBugFixed(const Context&, std::string_view,
                                                  std::string_view, std::string_view,
                                                  std::string_view) {
  return Fail(core::NotBuilt("MarkBugFixed"));
}
Result<core::BugReleased> NoBugService::ReleaseBug(const Context&, std::string_view,
                                                   std::string_view) {
  return Fail(core::NotBuilt("ReleaseBug"));
}
Result<core::BugWatchStatusAnswer> NoBugService::BugWatchStatus(const Context&, std::string_view) {
  return Fail(core::NotBuilt("BugWatchStatus"));
}

// The methods that answer with a report go through notBuilt, which also sets the null report.
ImportAnswer NoImportService::Import(const Context&, std::string_view, std::string_view,
                                     const std::optional<IPPrefix>&, bool, std::string_view) {
  return services_cc::notBuilt("Import");
}
ImportAnswer NoImportService::Verify(const Context&, std::string_view, std::string_view) {
  return services_cc::notBuilt("Verify");
}
ImportAnswer NoImportService::Shadow(const Context&, const OrgID&) {
  return services_cc::notBuilt("Shadow");
}
// This one and ImportSigned return a plain Result, which holds either a value or an error, so Fail
// is enough.
Result<boost::json::value> NoImportService::PrepareLegacy(const Context&, const OrgID&,
                                                          std::span<const uint8_t>,
                                                          const std::vector<std::string>&, Time,
                                                          std::string_view) {
  return Fail(core::NotBuilt("PrepareLegacy"));
}
Result<int64_t> NoImportService::ImportSigned(const Context&, const OrgID&, std::string_view, Time,
                                              std::string_view) {
  return Fail(core::NotBuilt("ImportSigned"));
}
ImportAnswer NoImportService::Handoff(const Context&, const OrgID&, std::string_view, bool, bool,
                                      std::string_view) {
  return services_cc::notBuilt("Handoff");
}

// --- the server's defaults ---

std::shared_ptr<TLSIssuer> NoTLS() { return std::make_shared<NoTLSIssuer>(); }
std::shared_ptr<BugService> NoBugs() { return std::make_shared<NoBugService>(); }
std::shared_ptr<ImportService> NoImport() { return std::make_shared<NoImportService>(); }
std::shared_ptr<GrantService> NoGrantsHere() { return std::make_shared<NoGrants>(); }
// Handed out as const, which still allows Reserve, since that is a const method.
std::shared_ptr<const RegistryAllocator> NoRegistryAllocator() {
  return std::make_shared<NoAllocator>();
}

}  // namespace korvel::adminapi
