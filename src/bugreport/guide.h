// The bug-report guide (korvel.bugguide.v1) for the person's AI assistant,
// the draft template, and the reading of a filled-in draft.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "bugreport/report.h"

namespace korvel::bugreport {

struct GuideCommand {
  std::string command, with_device;
  std::map<std::string, std::string> flags;
  std::vector<std::string> writes;
};
BOOST_DESCRIBE_STRUCT(GuideCommand, (), (command, with_device, flags, writes))

struct GuideLimits {
  int64_t report_bytes = 0, title_chars = 0, what_happened_chars = 0, expected_chars = 0, steps = 0,
          step_chars = 0, when_chars = 0;
  bool diag_trimmed_first = true;
};
BOOST_DESCRIBE_STRUCT(GuideLimits, (),
                      (report_bytes, title_chars, what_happened_chars, expected_chars, steps,
                       step_chars, when_chars, diag_trimmed_first))

struct Guide {
  std::string schema;
  std::vector<std::string> rules, steps, questions;
  std::string draft_template;
  GuideCommand collect;
  std::vector<std::string> removed, masked;
  std::string unmask;
  GuideLimits limits;
  std::string Words() const;
};
BOOST_DESCRIBE_STRUCT(Guide, (),
                      (schema, rules, steps, questions, draft_template, collect, removed, masked,
                       unmask, limits))

Guide TheGuide();

// The person's draft from the filled-in template.
Result<Draft> ParseDraft(std::string_view text);

}  // namespace korvel::bugreport

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::bugreport::Guide);
