// The records of the admin wire, one definition for the admin API and its
// clients: a verb's declared argument and listing, a call's arguments with
// their typed readers, the call, its answer, the step-up ticket, proof and
// batch records, the sign-up legal texts, plus the two hashes that bind a
// step-up ticket to one argument set or to an ordered list of writes. Every record is
// written in one JSON form (compact, map members sorted, "<", ">", "&",
// U+2028 and U+2029 escaped: base/json.h's writer), so both sides hash the
// same bytes. Plain records and pure functions; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/stepup.h"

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

// Each plain value written in the JSON form: ArgsOf({{"org", "o"}, {"n", 5}}).
Args ArgsOf(const std::map<std::string, boost::json::value, std::less<>>& values);

// The unpadded base64url SHA-256 of the arguments in the JSON form; an
// absent map hashes as the empty one ("{}").
std::string ArgsHash(const Args& a);

// One write a batch ticket covers, the proof a stepped-up write carries and
// the hash of an ordered list of writes: shared with the step-up service.
using protocol::BatchHash;
using protocol::StepUpItem;
using protocol::StepUpProof;

// One verb as GET /v1/admin/verbs lists it.
struct VerbInfo {
  std::string noun;
  std::string verb;  // one or two words: "emergency-key new"
  std::string help;
  std::vector<Arg> args;
  bool write = false;
  bool dry_run = false;
  std::string role;
  bool bootstrap = false;
  std::string step_up_exempt;  // why a write needs no step-up; empty: it always needs one
  bool batch = false;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"bootstrap", "step_up_exempt",
                                                                  "batch"};
  bool operator==(const VerbInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(VerbInfo, (),
                      (noun, verb, help, args, write, dry_run, role, bootstrap, step_up_exempt,
                       batch))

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

// What the step-up route answers in result. verb is the noun and verb of a
// single write, or "batch"; args_hash is then ArgsHash of its arguments, or
// BatchHash of the items. Times are kept as the server's text.
struct StepUpTicket {
  std::string ticket;
  std::string challenge;  // unpadded base64url
  std::string expires_at;
  std::string org;
  std::string verb;
  std::string args_hash;
  bool sso = false;
  std::string summary;
  std::vector<StepUpItem> items;
  std::string run_until;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"items", "run_until"};
  bool operator==(const StepUpTicket&) const = default;
};
BOOST_DESCRIBE_STRUCT(StepUpTicket, (),
                      (ticket, challenge, expires_at, org, verb, args_hash, sso, summary, items,
                       run_until))

// The outcome of one batch item; response is absent when it was not sent.
inline constexpr std::string_view kBatchNotRun = "not_run";
inline constexpr std::string_view kBatchDone = "done";
inline constexpr std::string_view kBatchPending = "pending";
inline constexpr std::string_view kBatchRefused = "refused";
struct BatchResult {
  int64_t index = 0;  // 1-based position in the list
  std::string verb;
  std::string status;
  std::optional<Response> response;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"response"};
  bool operator==(const BatchResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(BatchResult, (), (index, verb, status, response))

// One legal text offered at sign-up; sha256 is lower-case hex of the
// published text.
struct LegalText {
  std::string id;
  std::string title;
  std::string version;
  std::string sha256;
  std::string url;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"url"};
  bool operator==(const LegalText&) const = default;
};
BOOST_DESCRIBE_STRUCT(LegalText, (), (id, title, version, sha256, url))

// What GET /v1/admin/legal answers.
struct SignupTerms {
  std::string statement;
  std::vector<LegalText> texts;
  bool operator==(const SignupTerms&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignupTerms, (), (statement, texts))

// What a step-up prover gives for one ticket: the passkey assertion over its
// challenge (raw JSON) and an SSO access token (may be empty).
struct ProverAnswer {
  json::RawJson assertion;
  std::string sso_token;
};
// Makes the proof of one ticket; the client calls it at most once per ticket.
using Prover = std::function<Result<ProverAnswer>(const Context&, const StepUpTicket&)>;

}  // namespace korvel::adminclient

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::adminclient::Response);
KORVEL_JSON_EXTERN(Unmarshal, korvel::adminclient::SignupTerms);
KORVEL_JSON_EXTERN(Unmarshal, korvel::adminclient::StepUpTicket);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::adminclient::VerbInfo>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::adminclient::BatchItem>);
KORVEL_JSON_EXTERN(Marshal, korvel::adminclient::Request);
KORVEL_JSON_EXTERN(Marshal, korvel::adminclient::Response);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::adminclient::BatchResult>);
KORVEL_JSON_EXTERN(Unmarshal, korvel::adminclient::Request);
KORVEL_JSON_EXTERN(Marshal, korvel::adminclient::Arg);
KORVEL_JSON_EXTERN(Marshal, korvel::adminclient::BatchItem);
KORVEL_JSON_EXTERN(Marshal, korvel::adminclient::BatchResult);
KORVEL_JSON_EXTERN(Marshal, korvel::adminclient::LegalText);
KORVEL_JSON_EXTERN(Marshal, korvel::adminclient::StepUpTicket);
KORVEL_JSON_EXTERN(Marshal, korvel::adminclient::VerbInfo);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::adminclient::Arg>);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::adminclient::BatchItem>);
