// `korvel org setup`: provisions a freshly signed-up org from one plan file
// (register, publish_names, writes, after_register) through the profile's
// signed admin client, in as few passkey prompts as the plan allows. The
// command keeps no state: a run that stops says what to run by hand.
#pragma once

#include <boost/describe.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "adminclient/client.h"
#include "base/ids.h"
#include "base/json.h"
#include "cli/flagset.h"

namespace korvel::cli {

// The plan file; a key outside these four is refused.
struct setupPlan {
  bool register_ = false;
  bool publish_names = false;
  std::vector<std::string> writes;
  std::vector<std::string> after_register;
};
BOOST_DESCRIBE_STRUCT(setupPlan, (), (register_, publish_names, writes, after_register))

// One step of the answer.
struct setupStep {
  std::string step;
  std::string status;
  std::string error;
  std::vector<adminclient::BatchResult> items;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"error", "items"};
};
BOOST_DESCRIBE_STRUCT(setupStep, (), (step, status, error, items))

// The plan's lines as batch items, or "writes: ..." / "after_register: ..."
// naming the first line that can't be read.
Result<std::vector<adminclient::BatchItem>> setupLines(const std::vector<std::string>& lines,
                                                       std::string_view which);

// The passkey prompts a plan asks: 2 for publish_names, 1 for a non-empty
// first batch, 1 for register, 1 for a non-empty after_register.
int64_t setupPrompts(const setupPlan& plan, bool firstBatch);

// The org's registry state as `me show` gives it.
Result<std::string> registryState(const Context& ctx, adminclient::Client& client,
                                  const NamedOrg& org);

// The approval id an answer names ("" when none or no answer).
std::string approvalIDOf(const std::optional<adminclient::Response>& r);

int runOrgSetup(const Words& args, std::FILE* out, std::FILE* err);

}  // namespace korvel::cli

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::cli::setupStep>);
KORVEL_JSON_EXTERN(UnmarshalStrict, korvel::cli::setupPlan);
