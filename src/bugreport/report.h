// The bug report record, korvel.bugreport.v1: built on the person's
// computer from their draft and the agent's diagnostics (pre-filtered raw,
// redacted, cut to 43648 bytes of JSON by trimming diagnostics first and
// never the person's words) and sealed with the SHA-256 of its JSON.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "bugreport/errors.h"
#include "bugreport/prefilter.h"
#include "redact/redact.h"
#include "redact/value.h"

namespace korvel::bugreport {

inline constexpr size_t kMaxReportBytes = 43648;
inline constexpr std::string_view kSchema = "korvel.bugreport.v1";

inline const Error ErrOverBudget = NewError("bugreport: the report is over its budget");
inline const Error ErrNotReport = NewError("bugreport: not a korvel.bugreport.v1 report");
inline const Error& ErrStillSecret = kErrReportSecret;
inline const Error ErrNotSealed = NewError(
    "bugreport: only a report Build made (redacted, pre-filtered, in budget) and unchanged since "
    "can be written");

inline const std::vector<std::string> kComponents{"agent",  "control", "console",
                                                  "mobile", "dadaze",  "unknown"};
inline const std::vector<std::string> kKindHints{"bug", "feature", "question"};
inline const std::vector<std::string> kFrequencies{"once", "sometimes", "always"};

struct Versions {
  std::string cli, agent, dadaze, control;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"cli", "agent", "dadaze",
                                                                  "control"};
  bool operator==(const Versions&) const = default;
};
BOOST_DESCRIBE_STRUCT(Versions, (), (cli, agent, dadaze, control))

struct ErrorEnvelope {
  bool ok = false;
  std::string error, code;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"error", "code"};
  bool operator==(const ErrorEnvelope&) const = default;
};
BOOST_DESCRIBE_STRUCT(ErrorEnvelope, (), (ok, error, code))

struct FingerprintInputs {
  std::string component, version, error_code, log_signature, local_hash;
  bool Distinctive() const;
  bool operator==(const FingerprintInputs&) const = default;
};
BOOST_DESCRIBE_STRUCT(FingerprintInputs, (),
                      (component, version, error_code, log_signature, local_hash))

struct Report {
  std::string schema{kSchema};
  std::string created_at, component, kind_hint;
  bugreport::Versions versions;
  std::string os, title, what_happened, expected;
  std::vector<std::string> steps;
  std::string when, frequency, error_code;
  std::optional<ErrorEnvelope> last_error;
  std::optional<redact::Value> diag;  // an object
  FingerprintInputs fingerprint_inputs;
  redact::Summary redaction;
  PrefilterResult prefilter;
  int64_t bytes = 0;
  static constexpr std::array<std::string_view, 7> kJsonOmitEmpty{
      "expected", "steps", "when", "frequency", "error_code", "last_error", "diag"};

  // The JSON with bytes set to its own length.
  Result<std::string> Marshal();
  // The JSON when the report is Build's and unchanged since.
  std::optional<std::string> Sealed();
  std::string Markdown() const;

  Digest seal{};  // not written
};
BOOST_DESCRIBE_STRUCT(Report, (),
                      (schema, created_at, component, kind_hint, versions, os, title, what_happened,
                       expected, steps, when, frequency, error_code, last_error, diag,
                       fingerprint_inputs, redaction, prefilter, bytes))

struct Draft {
  std::string title, component, kind, frequency, when, error_code, control_version, what_happened,
      expected;
  std::vector<std::string> steps;
  std::optional<ErrorEnvelope> last_error;
  // All the draft's problems in one error: "the draft: a; b".
  Status Check() const;
  bool operator==(const Draft&) const = default;
};

// The person's texts as a report holds them, for the draft's checks.
Draft DraftOf(const Report& r);

struct BuildInput {
  bugreport::Draft draft;
  bugreport::Versions versions;
  std::string os;
  std::optional<redact::Value> diag;
  Time now;
  std::vector<std::string> unmask;
  redact::KnownNames known;
};

Result<Report> Build(const BuildInput& in);

// The forms under which a member meets a scanner: "key": and, for a text
// value, "key":"value".
std::vector<std::string> KeyForms(std::string_view key, const redact::Value& v);
void walkStrings(const redact::Value& v, const std::function<void(std::string_view)>& visit);

// The length of a text in code points.
size_t chars(std::string_view s);

// Fingerprints.
FingerprintInputs Inputs(const Report& r);
std::string Signature(const std::vector<std::string>& lines);
std::string Normalise(std::string_view line);
std::string Fingerprint(std::span<const uint8_t> key, const FingerprintInputs& in);

}  // namespace korvel::bugreport

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::bugreport::ErrorEnvelope);
KORVEL_JSON_EXTERN(Marshal, korvel::bugreport::Report);
