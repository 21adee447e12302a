// The live shadow's summary for one imported org: per active imported
// device, how many render comparisons the bridge logged and which never
// compared or disagreed. Read only; nothing is stored.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::core {
struct Core;
}

namespace korvel::importv0 {

struct ShadowReport {
  bool ok = false;
  std::string mode = "shadow";
  std::string org;
  Time since{};  // the oldest log row's time; the zero time when none
  int64_t compared = 0;
  int64_t devices = 0;
  int64_t seen = 0;
  std::vector<std::string> key_mismatch;
  std::vector<std::string> render_diffs;
  std::vector<std::string> unseen;
};
BOOST_DESCRIBE_STRUCT(ShadowReport, (),
                      (ok, mode, org, since, compared, devices, seen, key_mismatch, render_diffs,
                       unseen))

// With no active imported device the report comes back beside the refusal
// "refused by policy: no active imported devices (missing evidence = fail)"
// (report is filled whenever given).
Status Shadow(const Context& ctx, core::Core& c, std::string_view org, ShadowReport* report);

}  // namespace korvel::importv0

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::importv0::ShadowReport);
