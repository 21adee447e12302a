#include "signer/custody/acting_org.h"

namespace korvel::signer {
namespace {
// A type private to this file, so no other package can set or read it.
struct ActingOrgValue {
  std::string org;
};
}  // namespace

Context WithOrg(const Context& ctx, std::string_view org) {
  return ctx.WithValue(ActingOrgValue{std::string(org)});
}

std::string ActingOrg(const Context& ctx) {
  const ActingOrgValue* v = ctx.Value<ActingOrgValue>();
  return v ? v->org : std::string();
}

}  // namespace korvel::signer
