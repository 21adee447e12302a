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

Result<std::optional<OrgID>> ScopeOrg(std::string_view text) {
  if (text.empty()) return std::optional<OrgID>();
  std::optional<OrgID> org = OrgID::Parse(text);
  if (!org) return Fail(store::kErrNoOrg);
  return org;
}

}  // namespace korvel::signer
