// Test-only: the answer a stand-up run printed, parsed.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "base/json.h"
#include "cli/test_cli_fixture.h"

namespace korvel::cli::testing {

// The printed answer as JSON (null, with a failure, when it isn't JSON).
inline boost::json::value Answered(const Outcome& o) {
  Result<boost::json::value> v = json::Parse(o.out);
  EXPECT_TRUE(v) << o.out << o.err;
  return v ? *v : boost::json::value{};
}

}  // namespace korvel::cli::testing
