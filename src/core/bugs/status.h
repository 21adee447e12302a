// The operator's instance-wide read of where every bug report since a day
// stopped: per report its day, status, watch state and reason, filing
// error, pre-filter rule ids and exit; counts per exit and per group; the
// reports accepted and the watch's model calls per UTC day. Ids and codes
// only: every free-text column is shaped to its code form or "other".
// Reads only; the instance counts and each org's reports are separate
// snapshots. No state: safe from any request thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace korvel::store::db {
struct ListBugWatchStatusRow;
}

namespace korvel::core {

struct Core;

struct BugWatchReport {
  std::string id, day, status, watch_state, watch_reason, filing_error;
  int32_t filing_attempts = 0;
  bool needs_person = false;
  bool issue = false;
  bool edited = false;
  std::string dup_of, fixed_in;
  std::vector<std::string> prefilter;
  std::string exit;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"watch_reason", "filing_error",
                                                                  "dup_of", "fixed_in"};
  bool operator==(const BugWatchReport&) const = default;
};
BOOST_DESCRIBE_STRUCT(BugWatchReport, (),
                      (id, day, status, watch_state, watch_reason, filing_error, filing_attempts,
                       needs_person, issue, edited, dup_of, fixed_in, prefilter, exit))

struct BugWatchCount {
  std::string status, watch_state, watch_reason, filing_error;
  bool needs_person = false;
  bool dup = false;
  bool has_fixed_in = false;
  std::string exit;
  int64_t n = 0;
  bool operator==(const BugWatchCount&) const = default;
};
BOOST_DESCRIBE_STRUCT(BugWatchCount, (),
                      (status, watch_state, watch_reason, filing_error, needs_person, dup,
                       has_fixed_in, exit, n))

struct BugDay {
  std::string day;
  int32_t n = 0;
  bool operator==(const BugDay&) const = default;
};
BOOST_DESCRIBE_STRUCT(BugDay, (), (day, n))

struct BugWatchStatusAnswer {
  std::string since;
  int64_t total = 0;
  std::map<std::string, int64_t> exits;
  std::vector<BugWatchCount> counts;
  std::vector<BugWatchReport> reports;
  std::vector<BugDay> intake_days;
  std::vector<BugDay> watch_call_days;
};
BOOST_DESCRIBE_STRUCT(BugWatchStatusAnswer, (),
                      (since, total, exits, counts, reports, intake_days, watch_call_days))

// since "YYYY-MM-DD" (a real date), or empty for 30 days before today (UTC).
Result<BugWatchStatusAnswer> BugWatchStatus(Core& c, const Context& ctx, std::string_view since);

enum class BugForm { kCode, kReportID, kVersion };

// Where one report stopped, from its raw stored values.
std::string bugExit(const store::db::ListBugWatchStatusRow& r);
// Empty stays empty, a value of the form stays, anything else is "other".
std::string bugShape(std::string_view v, BugForm form);
// The rule ids of a stored JSON list that have the rule-id form, in order;
// anything but a list of strings gives none.
std::vector<std::string> bugRules(std::string_view stored);
std::vector<BugDay> bugDays(size_t n, const std::function<std::string(size_t)>& day,
                            const std::function<int32_t(size_t)>& count);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::BugWatchCount);
KORVEL_JSON_EXTERN(Marshal, korvel::core::BugWatchStatusAnswer);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::BugDay>);
