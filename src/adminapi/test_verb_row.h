// One verb record as a line for the verb set tests' row tables.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "adminapi/verbs.h"

namespace korvel::adminapi::testing {

// "noun verb|role|flags" (W write, D dry run, B batch, X step-up exempt, O
// operator reason).
inline std::string VerbRow(const Verb& v) {
  std::vector<std::string> f;
  if (v.write) f.push_back("W");
  if (v.dry_run) f.push_back("D");
  if (v.batch) f.push_back("B");
  if (!v.step_up_exempt.empty()) f.push_back("X");
  if (!v.OperatorWhy.empty()) f.push_back("O");
  return fmt::format("{}|{}|{}", v.Key(), v.role, fmt::join(f, " "));
}

}  // namespace korvel::adminapi::testing
