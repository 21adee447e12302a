// The access verbs' rows by noun, each file filling the argument lists and
// runs of its noun's rows; verbs_access.cc joins them to the table. Private
// to the access verbs. Stateless; safe from any request task.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_common.h"
#include "base/context.h"
#include "core/service/org_rows.h"

namespace korvel::core {
struct Person;
}  // namespace korvel::core

namespace korvel::adminapi::verbs_access {

// The argument helpers every noun's rows read with.
using adminclient::Arg;
using adminclient::Args;
using adminclient::Bool;
using adminclient::Has;
using adminclient::Int;
using adminclient::Str;

inline constexpr std::string_view kNoSession = "the instance operator has no session";
inline constexpr std::string_view kNoPasskeys = "the instance operator manages no one's passkeys";
inline constexpr std::string_view kAddDeviceNext =
    "on the new device: korvel signup --invite <code> (a passkey); then an Admin approves the "
    "device";

// The argument lists and runs of the table's rows, by key.
struct Filled {
  std::vector<adminclient::Arg> args;
  RunFn run;
};
using Fills = std::map<std::string, Filled, std::less<>>;

// A row of the org form: the org argument, then more.
Filled orgForm(std::vector<adminclient::Arg> more, OrgRunFn run);

adminclient::Arg str(std::string name, bool required, std::string help);
adminclient::Arg flag(std::string name, std::string help);
adminclient::Arg jsonArg(std::string name, bool required, std::string help);
// The optional org of the session verbs.
const adminclient::Arg& ownOrg();

RunAnswer refused(std::string_view text);

// A notice to the org's Owners after a committed change; callers leave a
// dry run out where the verb says so.
void notice(Server& s, const Context& ctx, const OrgID& org, const std::string& text);
void noticeUnlessDry(Server& s, const Context& ctx, const OrgID& org, const std::string& text);

// The session form: the operator has none.
RunFn sessionRun(
    std::function<RunAnswer(const Context&, Server&, const Principal&, const adminclient::Args&)>
        f);

// A person held here only by another org's IdP rules.
bool partnerPerson(const core::Person& p, const OrgID& org);

// A read of the org's rows by one query in one org transaction.
template <auto& Query>
RunAnswer orgRows(const Context& ctx, Server& s, const OrgID& org) {
  auto rows = core::ListOrgRows(s.core(), ctx, org, Query);
  if (!rows) return {.err = Fail(rows.error())};
  return encodedAnswer(*rows);
}

// Each noun's rows.
void sessionFills(Fills& f);
void userFills(Fills& f);
void roleFills(Fills& f);
void adminDeviceFills(Fills& f);
void approvalFills(Fills& f);
void ownerFills(Fills& f);

}  // namespace korvel::adminapi::verbs_access
