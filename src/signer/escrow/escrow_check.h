// EscrowCheck: proves that an escrow store refuses overwrites, by creating
// a probe object and writing its name a second time. The probe stays in
// the store. As safe across threads as the store it is given.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"
#include "signer/custody/contracts.h"

namespace korvel::signer {

struct EscrowCheckResult {
  std::string object;              // the probe object's name
  bool created = false;            // the first write succeeded
  bool overwrite_refused = false;  // the second was refused with kErrEscrowExists
  bool operator==(const EscrowCheckResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(EscrowCheckResult, (), (object, created, overwrite_refused))

// The result comes with the error, except without a store, where there is none.
struct [[nodiscard]] EscrowCheckOutcome {
  std::optional<EscrowCheckResult> check;
  Status status;
};

// Writes "probe-<host>-<Unix seconds>.json" ({"probe":true,"host":...,"ts":...}),
// then {"probe":"overwrite"} under the same name. The host keeps A-Z a-z
// 0-9 and "-", every other character becomes "-", and is cut to 40.
// Failures: "escrow: no escrow is configured", "escrow check: create: %w",
// "escrow check: the overwrite wasn't refused as create-only: %v" (the
// second write's error, or <nil>).
EscrowCheckOutcome EscrowCheck(const Context& ctx, EscrowStore* store, std::string_view host,
                               Time now);

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::EscrowCheckResult);
