// The verification of an imported org against the export it came from:
// seven checks (inventory, keys, certs, blocklist, addresses, render, nft)
// read in one repeatable-read snapshot of the org, each failing when it
// compared nothing ("missing evidence = fail"). Every completed run is kept
// as a "verify" row of v0_import_reports, ok false included; the bridge's
// move to "bridged" reads the newest one.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "importv0/export.h"
#include "importv0/plan.h"
#include "store/store.h"

namespace korvel::importv0 {

struct Check {
  std::string name;
  bool ok = false;
  int64_t count = 0;
  std::vector<std::string> diffs;  // one line per difference, in the order found
};
BOOST_DESCRIBE_STRUCT(Check, (), (name, ok, count, diffs))

struct VerifyReport {
  bool ok = false;
  std::string mode = "verify";
  std::string org;
  std::string slug;
  std::vector<Check> checks;
};
BOOST_DESCRIBE_STRUCT(VerifyReport, (), (ok, mode, org, slug, checks))

// The seven checks over the org of tx (a snapshot), in their fixed order.
// A difference is a line of its check, never an error; an error is a read
// that failed or a projection that could not be made.
Result<std::vector<Check>> verifyChecks(const Context& ctx, store::Tx& tx, const Export& e,
                                        const Plan& p);

}  // namespace korvel::importv0

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::importv0::VerifyReport);
KORVEL_JSON_EXTERN(Marshal, korvel::importv0::Check);
