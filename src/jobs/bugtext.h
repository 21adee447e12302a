// The issue made for a bug report: its title, body and labels, the title's
// cleaning and defusing (so a person's title can't link, mention or
// reference anything in the tracker), and the filing scan that stops a
// report holding a secret. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::jobs {

struct BugIssueText {
  std::string title;
  std::string body;
  std::vector<std::string> labels;
};

// Errors: "report id %q", "the stored report isn't JSON", "the issue body
// is over 65536 characters".
Result<BugIssueText> bugIssueText(std::string_view id, std::string_view report);
std::string bugTitle(std::string_view text);
std::string bugClean(std::string_view text);
std::string bugUnlink(std::string_view text);
// True when a redactor that masks nothing removes anything from the report
// or the title; a report that doesn't parse is a hit.
bool bugScanHit(std::string_view report, std::string_view title);

}  // namespace korvel::jobs
