// The control side of bug reports: a person's client hands in a report it
// collected and redacted; SubmitBug scans it again, holds it to the caps,
// fingerprints it and queues it for filing. ListBugs, ShowBug and
// WithdrawBug give the reporter their own reports and a caller of Admin
// rank every report of the org. Each call runs its own transactions and
// keeps no state: safe from any request thread.
//
// Errors: kErrBugsOff when intake is off; refusals (Refusef) for a missing
// report, a malformed or oversized one and each cap; a report that still
// holds a secret wraps both kErrRefused and bugreport::kErrReportSecret;
// "no bug report %q in this org" (kErrNotFound) for a report missing or
// out of scope; "bug report %s is already %s" (kErrConflict) for a second
// withdrawal. Store errors pass through unchanged.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/role.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
namespace db {
struct GetBugReportRow;
}
}  // namespace korvel::store

namespace korvel::core {

struct Core;

// The caps when the configuration leaves them at zero or less.
inline constexpr int64_t kBugsPerUserPerDay = 5;
inline constexpr int64_t kBugsPerOrgPerDay = 25;
inline constexpr int64_t kBugsPerDay = 200;
inline constexpr int32_t kBugListLimit = 200;

struct BugSubmitted {
  std::string id;
  std::string status;  // "queued"
  std::string dup_of_local;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"dup_of_local"};
  bool operator==(const BugSubmitted&) const = default;
};
BOOST_DESCRIBE_STRUCT(BugSubmitted, (), (id, status, dup_of_local))

// A submit's answer: the queued report, or the dry-run probe's
// {"enabled": true} (probe set, submitted empty).
struct BugSubmitAnswer {
  bool probe = false;
  BugSubmitted submitted;
};

// What list and show both answer of one report.
struct BugSummary {
  std::string id;
  std::string title;  // empty once withdrawn
  std::string status;
  Time created_at{};
  std::optional<std::string> fixed_in;
  int64_t dup_count_org = 0;
  std::optional<std::string> dup_of;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"fixed_in", "dup_of"};
  bool operator==(const BugSummary&) const = default;
};
BOOST_DESCRIBE_STRUCT(BugSummary, (),
                      (id, title, status, created_at, fixed_in, dup_count_org, dup_of))

struct BugListItem : BugSummary {
  std::string reporter;  // display name, for a caller of Admin rank only
  bool mine = false;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"reporter"};
  bool operator==(const BugListItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(BugListItem, (BugSummary), (reporter, mine))

struct BugShown : BugSummary {
  json::RawJson report;  // "null" once the text is gone
};
BOOST_DESCRIBE_STRUCT(BugShown, (BugSummary), (report))

struct BugWithdrawn {
  std::string id;
  std::string status;  // "withdrawn"
};
BOOST_DESCRIBE_STRUCT(BugWithdrawn, (), (id, status))

// True when the instance takes no bug reports.
bool BugsOff(const Core& c);

// In the calls below user is the caller's person and device their key:
// none for the operator. report is the raw JSON (empty or "null" asks,
// under a dry run, whether intake is on).
Result<BugSubmitAnswer> SubmitBug(Core& c, const Context& ctx, const OrgID& org_id,
                                  const std::optional<PersonID>& user,
                                  const std::optional<KeyID>& device, std::string_view report,
                                  std::string_view actor);

// At most 200 reports but the removed ones, newest first; without Admin
// rank only the caller's own (no user, the operator, lists all).
Result<std::vector<BugListItem>> ListBugs(Core& c, const Context& ctx, const OrgID& org_id,
                                          const std::optional<PersonID>& user,
                                          const std::vector<Role>& roles);

Result<BugShown> ShowBug(Core& c, const Context& ctx, const OrgID& org_id, std::string_view id,
                         const std::optional<PersonID>& user, const std::vector<Role>& roles);

Result<BugWithdrawn> WithdrawBug(Core& c, const Context& ctx, const OrgID& org_id,
                                 std::string_view id, const std::optional<PersonID>& user,
                                 const std::vector<Role>& roles, std::string_view actor);

// The report when the caller is its reporter or holds Admin rank; else the
// same not-found error as for a missing one.
Result<store::db::GetBugReportRow> bugInScope(const Context& ctx, store::Tx& tx,
                                              const OrgID& org_id, std::string_view id,
                                              const std::optional<PersonID>& user,
                                              const std::vector<Role>& roles);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::BugListItem);
KORVEL_JSON_EXTERN(Marshal, korvel::core::BugShown);
KORVEL_JSON_EXTERN(Marshal, korvel::core::BugWithdrawn);
KORVEL_JSON_EXTERN(Marshal, korvel::core::BugSubmitted);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::BugListItem>);
