// `korvel opchannel`: runs the instance operator's request file over the
// admin socket and writes the results file. The runner here owns the two
// file formats, the checks every request passes, the state carried from
// run to run (which ids were handled, which results are kept, when a
// secret is dropped) and the save that happens before each verb is sent,
// so a run that dies half-way never sends a request twice. The operations
// themselves are in opchannel_ops.h. Pure functions apart from
// runOpChannel; one run belongs to one thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adminclient/wire.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "cli/flagset.h"

namespace korvel::cli {

inline constexpr auto kOpMaxAhead = std::chrono::seconds(7500);
inline constexpr auto kOpDoneGrace = std::chrono::seconds(300);
inline constexpr auto kOpSecretLife = std::chrono::seconds(86400);
inline constexpr size_t kOpResultsKept = 20;

// A result's or secret's members, keys in byte order.
using OpMap = std::map<std::string, boost::json::value>;

struct opRequest {
  std::string id;
  Time not_after{};
  std::string to;
  std::string op;
  json::RawJson args;  // empty when absent
};
BOOST_DESCRIBE_STRUCT(opRequest, (), (id, not_after, to, op, args))

struct opRequests {
  int64_t v = 0;
  std::vector<opRequest> requests;
};
BOOST_DESCRIBE_STRUCT(opRequests, (), (v, requests))

struct opResult {
  std::string op;
  Time at{};
  bool ok = false;
  std::string error;
  OpMap result;
  OpMap secret;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"error", "result", "secret"};
};
BOOST_DESCRIBE_STRUCT(opResult, (), (op, at, ok, error, result, secret))

struct opResults {
  int64_t v = 1;
  std::map<std::string, opResult> results;
  std::map<std::string, Time> done;
};
BOOST_DESCRIBE_STRUCT(opResults, (), (v, results, done))

// One admin verb as an operation sends it: noun, verb and arguments.
using AdminCall = std::function<Result<adminclient::Response>(
    std::string_view noun, std::string_view verb, const OpMap& args)>;
// The same with the request id the runner binds (the idempotency key).
using OpCall = std::function<Result<adminclient::Response>(
    const std::string& id, std::string_view noun, std::string_view verb, const OpMap& args)>;
// Writes the encoded results record; absent: no saving.
using OpSave = std::function<Status(const std::string& encoded)>;

struct OpOutput {
  OpMap result;
  OpMap secret;
};
// One operation: the request id, the raw args (empty when absent) and the
// bound admin call.
using OpFn =
    std::function<Result<OpOutput>(const std::string& id, std::string_view args, const AdminCall&)>;
struct opSpec {
  OpFn run;
};
// Operation name to its spec.
using OpTable = std::map<std::string, opSpec, std::less<>>;

struct OpRun {
  opResults results;
  std::vector<std::string> log;
};

// One run over the raw request file and the raw previous results (either
// may be empty) at the run's clock `now`, with the operations of table
// (once_per_run names those that may run once in a run). Saves through
// save, when given, before each verb is sent and after each result.
OpRun opChannel(std::string_view requests, std::string_view previous, const OpCall& call,
                const OpSave& save, Time now, const OpTable& table,
                const std::vector<std::string>& once_per_run);

// The results record as the file holds it (compact JSON).
std::string encodeResults(const opResults& r);

// The words after "opchannel"; the exit code.
int runOpChannel(const Words& args, std::FILE* out, std::FILE* err);

}  // namespace korvel::cli

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::cli::opResults);
KORVEL_JSON_EXTERN(Unmarshal, korvel::cli::opResults);
KORVEL_JSON_EXTERN(UnmarshalStrict, korvel::cli::opRequests);
