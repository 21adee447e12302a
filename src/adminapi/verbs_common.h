// What the built-in verb runs share: the wrapper that resolves a run's org
// argument first, the reader of a prefix argument, the is-Owner flag the
// core's loosening rules take, and the turning of a core answer into a
// run's JSON answer. Pure functions; safe from any request task.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "core/org/orgs.h"

namespace korvel::adminapi {

// One argument of a verb row.
inline adminclient::Arg MakeArg(std::string name, std::string type, bool required,
                                std::string help) {
  return {.name = std::move(name),
          .type = std::move(type),
          .required = required,
          .help = std::move(help)};
}

// A run that gets the resolved org id besides the usual parameters.
using OrgRunFn = std::function<RunAnswer(const Context&, Server&, Principal,
                                         const adminclient::Args&, const OrgID& org)>;

// The run that resolves "org" (resolveOrg), answers its error alone, and
// otherwise calls inner with the org id. An "org_" text not of the org form
// resolves to itself and is answered `malformed`: by default the store's
// refusal of such an id (store::kErrNoOrg), the answer a run got when it
// handed the text to the store.
RunFn withOrg(OrgRunFn inner);
RunFn withOrg(OrgRunFn inner, Error malformed);

// A read row of an org's verb: "org" first, then more, its run wrapped by
// withOrg. Callers set the write flags on the result.
Verb OrgVerb(std::string noun, std::string verb, VerbRole role, std::string help,
             std::vector<adminclient::Arg> more, OrgRunFn run);

// An org text for an operation that takes it typed: an id not of the org
// form answers the store's refusal of it, the answer it got when the
// operation handed its text to the store.
using core::storeOrg;

// An instance operator's row (no org argument), with the reason a session
// caller's refusal gives.
Verb OperatorVerb(std::string noun, std::string verb, bool write, std::string why, std::string help,
                  std::vector<adminclient::Arg> args, RunFn run);

// An absent or empty argument gives none; otherwise the untrimmed text must
// be an IP prefix, else the refusal "--<name>: <the parser's reason>".
Result<std::optional<IPPrefix>> prefixArg(const adminclient::Args& a, std::string_view name);

// The instance operator, or a caller holding a role of rank owner or more.
bool isOwner(const Principal& p);

// Any value base/json.h writes, as a JSON value.
template <class T>
boost::json::value toJSON(const T& v) {
  Result<boost::json::value> parsed = json::Parse(json::Marshal(v));
  return parsed ? std::move(*parsed) : boost::json::value(nullptr);
}

// The value as the answer, encoded once (for large answers: the dispatcher
// sends the text as it is).
template <class T>
RunAnswer encodedAnswer(const T& v) {
  return {.answer = nullptr, .err = Ok(), .encoded = json::RawJson{json::Marshal(v)}};
}

// The value as the answer, or its error alone.
template <class T>
RunAnswer answer(const Result<T>& r) {
  if (!r) return {.answer = nullptr, .err = Fail(r.error())};
  return {.answer = toJSON(*r), .err = Ok()};
}

// A filed Owner approval: the record, beside the pending error whose text
// is the record's next steps.
template <class T>
RunAnswer pending(const Result<T>& r) {
  if (!r) return {.answer = nullptr, .err = Fail(r.error())};
  return {.answer = toJSON(*r), .err = Fail(Error::Wrap(core::kErrPendingApproval, r->next))};
}

}  // namespace korvel::adminapi
