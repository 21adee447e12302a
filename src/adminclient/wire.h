// The records of the admin wire, one definition for the admin API and its
// clients: a verb's declared argument, a call's arguments with their typed
// readers, the call, its answer and one write of a batch step-up, plus the
// hash that binds a step-up ticket to one argument set. Every record is
// written in one JSON form (compact, map members sorted, "<", ">", "&",
// U+2028 and U+2029 escaped: base/json.h's writer), so both sides hash the
// same bytes. Plain records and pure functions; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace korvel::adminclient {

// One declared argument of a verb. type is "string", "bool", "int",
// "list", "json" or "duration"; the client's flag is "--" + name.
struct Arg {
  std::string name;
  std::string type;
  bool required = false;
  std::string help;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"required"};
  bool operator==(const Arg&) const = default;
};
BOOST_DESCRIBE_STRUCT(Arg, (), (name, type, required, help))

// A call's arguments: name to one raw JSON value, written with the names in
// ascending byte order.
using Args = std::map<std::string, json::RawJson, std::less<>>;

// Readers of one argument; none fails: a missing or mistyped value reads as
// the zero value.
// The JSON string under name, else "".
std::string Str(const Args& a, std::string_view name);
// The JSON integer under name (whole, in range), else 0; "12" as a string is 0.
int64_t Int(const Args& a, std::string_view name);
// true only for the JSON literal true.
bool Bool(const Args& a, std::string_view name);
// A JSON list of strings; else Str split at every "," (no trimming, empty
// pieces kept); else an empty list.
std::vector<std::string> List(const Args& a, std::string_view name);
// Whether name is present at all, a null value included.
bool Has(const Args& a, std::string_view name);

// The unpadded base64url SHA-256 of the arguments in the JSON form; an
// absent map hashes as the empty one ("{}").
std::string ArgsHash(const Args& a);

// The body of one verb call on the operator socket, and the verb part of a
// signed call. nonce is never written: it fixes the signed envelope's nonce
// in advance (empty: a fresh one).
struct Request {
  Args args;
  std::string idempotency_key;
  bool dry_run = false;
  std::string nonce;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"idempotency_key", "dry_run"};
};
BOOST_DESCRIBE_STRUCT(Request, (), (args, idempotency_key, dry_run))

// The answer of every admin verb and of the auth routes. result is any JSON
// value (empty: left out); a refusal has ok false, a full sentence in error
// and a machine code in code. home_clip_ms is the clip of a carried home
// statement, in milliseconds.
struct Response {
  bool ok = false;
  json::RawJson result;
  std::string error;
  std::string code;
  int64_t home_clip_ms = 0;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"result", "error", "code",
                                                                  "home_clip_ms"};
  bool operator==(const Response&) const = default;
};
BOOST_DESCRIBE_STRUCT(Response, (), (ok, result, error, code, home_clip_ms))

// One write of a batch step-up: the noun, a blank and the verb, and its
// arguments.
struct BatchItem {
  std::string verb;
  Args args;
  bool operator==(const BatchItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(BatchItem, (), (verb, args))

}  // namespace korvel::adminclient
