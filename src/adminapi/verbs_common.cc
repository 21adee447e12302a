/*
 * Wraps verb runs and fills in verb rows for the files that declare them. Both row builders return
 * a Verb by value; OrgVerb also routes the run through withOrg, so an org id is resolved and
 * parsed before the inner run starts.
 */
#include "adminapi/verbs_common.h"

#include <fmt/format.h>

#include "adminapi/adminapi.h"
#include "core/org/settings.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::adminapi {

RunFn withOrg(OrgRunFn inner) { return withOrg(std::move(inner), store::kErrNoOrg); }

RunFn withOrg(OrgRunFn inner, Error malformed) {
  // The closure owns inner and the malformed error; a failing call copies that error, so one RunFn
  // can serve many calls.
  return [inner = std::move(inner), malformed = std::move(malformed)](
             const Context& ctx, Server& s, Principal p, const adminclient::Args& a) -> RunAnswer {
    Result<std::string> org = resolveOrg(s, ctx, adminclient::Str(a, "org"));
    if (!org) return {.answer = nullptr, .err = Fail(org.error())};
    // A success from resolveOrg isn't enough: its text may still fail to parse, and inner is then
    // not called.
    std::optional<OrgID> id = OrgID::Parse(*org);
    if (!id) return {.answer = nullptr, .err = Fail(malformed)};
    return inner(ctx, s, std::move(p), a, *id);
  };
}

Verb OrgVerb(std::string noun, std::string verb, VerbRole role, std::string help,
             std::vector<adminclient::Arg> more, OrgRunFn run) {
  // withOrg reads "org" from the arguments, so the row has to declare it.
  std::vector<adminclient::Arg> args{orgArg};
  for (adminclient::Arg& m : more) args.push_back(std::move(m));
  Verb v{.noun = std::move(noun),
         .verb = std::move(verb),
         .help = std::move(help),
         .args = std::move(args),
         .role = std::move(role)};
  v.Run = withOrg(std::move(run));
  return v;
}

Verb OperatorVerb(std::string noun, std::string verb, bool write, std::string why, std::string help,
                  std::vector<adminclient::Arg> args, RunFn run) {
  Verb v{.noun = std::move(noun),
         .verb = std::move(verb),
         .help = std::move(help),
         .args = std::move(args),
         .write = write,
         .role = VerbRole::kOperator};
  v.OperatorWhy = std::move(why);
  v.Run = std::move(run);
  return v;
}

Result<std::optional<IPPrefix>> prefixArg(const adminclient::Args& a, std::string_view name) {
  std::string text = adminclient::Str(a, name);
  // Success without a prefix, which callers must tell apart from a failed Result.
  if (text.empty()) return std::optional<IPPrefix>();
  Result<IPPrefix> p = IPPrefix::Parse(text);
  if (!p) return Fail(core::Refusef("--{}: {}", name, p.error().text()));
  return std::optional<IPPrefix>(*p);
}

bool isOwner(const Principal& p) { return p.Operator || HoldsRole(p.Roles, Role::kOwner); }

}  // namespace korvel::adminapi
