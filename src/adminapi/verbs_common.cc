#include "adminapi/verbs_common.h"

#include <fmt/format.h>

#include "adminapi/adminapi.h"
#include "core/org/settings.h"
#include "core/service/errors.h"

namespace korvel::adminapi {

RunFn withOrg(OrgRunFn inner) {
  return [inner = std::move(inner)](const Context& ctx, Server& s, Principal p,
                                    const adminclient::Args& a) -> RunAnswer {
    Result<std::string> org = resolveOrg(s, ctx, adminclient::Str(a, "org"));
    if (!org) return {.answer = nullptr, .err = Fail(org.error())};
    return inner(ctx, s, std::move(p), a, *org);
  };
}

Result<std::optional<IPPrefix>> prefixArg(const adminclient::Args& a, std::string_view name) {
  std::string text = adminclient::Str(a, name);
  if (text.empty()) return std::optional<IPPrefix>();
  Result<IPPrefix> p = IPPrefix::Parse(text);
  if (!p) return Fail(core::Refusef("--{}: {}", name, p.error().text()));
  return std::optional<IPPrefix>(*p);
}

bool isOwner(const Principal& p) { return p.Operator || core::HoldsRole(p.Roles, "owner"); }

}  // namespace korvel::adminapi
