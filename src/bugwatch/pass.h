// Pass: one bug-watch pass over one org's filed reports that wait to be
// watched. Each report is read back from its issue, screened, turned into a
// case by the reader (or taken from the case file an earlier pass left in
// the drop), stored as a case file, labelled and marked; what can't be
// triaged safely goes to a person. Runs on the caller's task, one report
// after another; a Pass keeps no state between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "bugwatch/reader.h"

namespace korvel::bugwatch {

struct Report {
  std::string ID;
  std::string Org;
  int Issue = 0;
  bool Edited = false;       // the store has seen a foreign edit of the issue
  bool NeedsPerson = false;  // flagged for a person at intake
};

struct PassResult {
  int64_t Cased = 0, Person = 0, Dropped = 0, Dup = 0, Deferred = 0;
  bool Capped = false;
  bool operator==(const PassResult&) const = default;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::vector<Candidate>> Candidates(const Context& ctx, const Report& r) = 0;
  // An empty reason or duplicate id means none.
  virtual Status Mark(const Context& ctx, std::string_view id, std::string_view state,
                      std::string_view reason, std::string_view dup) = 0;
  virtual Result<std::vector<Report>> Pending(const Context& ctx, int limit) = 0;
};

// The issue as the pass reads it.
struct TrackedIssue {
  std::string Body;
  bool ByApp = false;
  bool EditedByOther = false;
};
class Issues {
 public:
  virtual ~Issues() = default;
  virtual Result<TrackedIssue> Issue(const Context& ctx, int number) = 0;
  virtual Status SetLabels(const Context& ctx, int number,
                           const std::vector<std::string>& labels) = 0;
};

// Case files by name: Get answers nullopt for a missing file; Put fails
// when a different file of that name exists.
class Drop {
 public:
  virtual ~Drop() = default;
  virtual Result<std::optional<std::string>> Get(const Context& ctx, std::string_view name) = 0;
  virtual Status Put(const Context& ctx, std::string_view name, std::string_view bytes) = 0;
};

struct Pass {
  std::shared_ptr<bugwatch::Store> Store;
  std::shared_ptr<bugwatch::Issues> Issues;
  std::shared_ptr<const CaseReader> Reader;
  std::shared_ptr<bugwatch::Drop> Drop;
  Clock Now;      // default: the system clock
  int Limit = 0;  // below 1: 200

  // The counts; a store failure ends the pass with the store's error, the
  // daily cap ends it with Capped and no error.
  Result<PassResult> Run(const Context& ctx) const;
};

// The report fenced in an issue body under the label "report <id>", when
// the fence is intact and holds JSON.
std::optional<std::string> ReportFromIssue(std::string_view id, std::string_view body);

// True when the pre-filter counts any sign in the report's names and texts;
// a report that isn't JSON is a hit, with the error.
Result<bool> prefilterHit(std::string_view report);

}  // namespace korvel::bugwatch
