#include "signer/custody/acting_org.h"

#include <utility>

#include "store/store.h"

namespace korvel::signer {
namespace {
// A type private to this file, so no other package can set or read it.
struct ActingOrgValue {
  std::optional<OrgID> org;
};
}  // namespace

Context WithOrg(const Context& ctx, std::optional<OrgID> org) {
  return ctx.WithValue(ActingOrgValue{std::move(org)});
}

std::optional<OrgID> ActingOrg(const Context& ctx) {
  const ActingOrgValue* v = ctx.Value<ActingOrgValue>();
  return v ? v->org : std::nullopt;
}

Result<std::optional<OrgID>> ScopeOrg(const NamedOrg& org) {
  if (org.empty()) return std::optional<OrgID>();
  if (!org.ID()) return Fail(store::kErrNoOrg);
  return org.ID();
}

}  // namespace korvel::signer
