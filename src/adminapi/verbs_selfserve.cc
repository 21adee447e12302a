/*
 * Builds the three operator rows for the sign-up limits and holds the runs of the two that write.
 * Each of these runs splits on --clear: the clearing path refuses any other setting given with it
 * and calls a clear operation of the core, and the other path reads a cap and calls a set
 * operation. Caps go through wholeNumber, which looks at the raw JSON, so a value of the wrong
 * type is refused and not read as zero.
 */
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adminapi/server.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_sets.h"
#include "base/json.h"
#include "core/core.h"
#include "core/service/errors.h"
#include "core/stepup/selfserve_limits.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Bool;
using adminclient::Has;
using adminclient::Str;

namespace verbs_selfserve {

// Follows "selfserve show is the instance operator's: " in the refusal a signed-in person gets.
// The tests compare the whole sentence, so a new wording has to be changed there too.
constexpr std::string_view kOperatorWhy =
    "the self-serve sign-up limits are the instance operator's; no org role, Owner included";

// The argument's JSON value as a whole number; none for anything else ("2",
// 2.5, null).
std::optional<int64_t> wholeNumber(const Args& a, std::string_view name) {
  auto it = a.find(name);
  if (it == a.end()) return std::nullopt;
  Result<boost::json::value> v = json::Parse(it->second.text);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  // The bound is checked before the cast, since 9223372036854775808 would not fit an int64_t; it
  // falls through to none instead.
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->as_uint64());
  return std::nullopt;
}

RunAnswer limit(const Context& ctx, Server& s, Principal p, const Args& a) {
  core::Core& c = s.core();
  if (Bool(a, "clear")) {
    // Has looks at presence and not at the value, so --clear with exempt given as false is refused
    // as well.
    for (std::string_view other : {"exempt", "cap", "note", "wide"})
      if (Has(a, other))
        return {.answer = nullptr, .err = Fail(core::Refusef("--clear takes only --prefix"))};
    return ok(core::ClearSelfServeLimit(c, ctx, Str(a, "prefix"), Actor(p)));
  }
  // A request with both --exempt and --cap, or with neither, is passed on as it is; the rule that
  // exactly one is given belongs to the core.
  core::SelfServeLimitReq req{.Prefix = Str(a, "prefix"),
                              .Exempt = Bool(a, "exempt"),
                              .Note = Str(a, "note"),
                              .Wide = Bool(a, "wide"),
                              .Actor = Actor(p)};
  if (Has(a, "cap")) {
    std::optional<int64_t> cap = wholeNumber(a, "cap");
    if (!cap) return {.answer = nullptr, .err = Fail(core::Refusef("--cap is a whole number"))};
    req.Cap = *cap;
    // Keeps a cap of 0, which blocks the range, apart from no cap at all.
    req.HasCap = true;
  }
  return answer(core::SetSelfServeLimit(c, ctx, req));
}

RunAnswer defaultCap(const Context& ctx, Server& s, Principal p, const Args& a) {
  core::Core& c = s.core();
  if (Bool(a, "clear")) {
    if (Has(a, "cap") || Has(a, "note"))
      return {.answer = nullptr, .err = Fail(core::Refusef("--clear takes nothing else"))};
    return ok(core::ClearSelfServeDefault(c, ctx, Actor(p)));
  }
  // An absent cap and a malformed one both come back as none, so a call without arguments ends in
  // the same refusal as a cap of "3" in quotes.
  std::optional<int64_t> cap = wholeNumber(a, "cap");
  if (!cap)
    return {.answer = nullptr, .err = Fail(core::Refusef("--cap is a whole number (or --clear)"))};
  return answer(core::SetSelfServeDefault(c, ctx, *cap, Str(a, "note"), Actor(p)));
}

// Fixes the noun and the operator's reason for the whole set, so a row states only what differs.
Verb row(std::string verb, bool write, std::string help, std::vector<adminclient::Arg> args,
         RunFn run) {
  return OperatorVerb("selfserve", std::move(verb), write, std::string(kOperatorWhy),
                      std::move(help), std::move(args), std::move(run));
}

}  // namespace verbs_selfserve

std::vector<Verb> selfServeVerbs() {
  using verbs_selfserve::row;
  // Declared optional because --clear refuses it. Neither run checks that it is there when a limit
  // is set; they pass the text, empty or not, to the core.
  const adminclient::Arg note =
      MakeArg("note", "string", false,
              "why, 1 to 200 characters: no client name and no address (required but for --clear)");
  std::vector<Verb> out;
  out.push_back(row("show", false,
                    "the self-serve sign-up limits now: the daily cap, the default per-address cap "
                    "and where it comes from, and every range (IPv4 then IPv6, each most specific "
                    "first)",
                    {}, [](const Context& ctx, Server& s, Principal, const Args&) {
                      return answer(core::ShowSelfServeLimits(s.core(), ctx));
                    }));
  out.push_back(row(
      "limit", true,
      "exempt a range from the per-address sign-up limit (--exempt), give it its own per-address "
      "cap (--cap), or remove its entry (--clear); the most specific range wins, and the daily cap "
      "still holds",
      {MakeArg("prefix", "string", true,
               "the range, masked: an IPv4 /16 to /32 or an IPv6 /32 to /64 (wider with --wide)"),
       MakeArg("exempt", "bool", false,
               "skip the per-address limit for every address in the range"),
       MakeArg("cap", "int", false,
               "each address in the range may sign up this many orgs a day (an IPv6 address is its "
               "/64), up to the daily cap; 0 blocks the range"),
       MakeArg("clear", "bool", false, "remove the range's entry"), note,
       MakeArg("wide", "bool", false,
               "allow a range wider than an IPv4 /16 or an IPv6 /32 (never wider than /8 or /16)")},
      verbs_selfserve::limit));
  out.push_back(
      row("default", true,
          "set the default per-address sign-up cap, where no range matches (--cap, 1 to the daily "
          "cap), or go back to control.json's per_ip_per_day (--clear)",
          {MakeArg("cap", "int", false,
                   "each address may sign up this many orgs a day (an IPv6 address is its /64)"),
           MakeArg("clear", "bool", false, "go back to control.json's per_ip_per_day"), note},
          verbs_selfserve::defaultCap));
  return out;
}

}  // namespace korvel::adminapi
