// A bug case: what the bug watch's outside model makes of one report (its
// kind, component, repro steps, expected and actual behaviour, evidence
// lines, confidence, duplicate and a one-line summary), and the checks that
// keep the model's texts plain: one line of printable characters, no hidden
// characters, no injected instructions, no link, no shell command, and a
// summary with no identifying detail or steering. The model's answer and a
// stored case file are both untrusted; every case goes through ParseCase.
// Patterns are compiled once; everything here is pure and thread-safe.
#pragma once

#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvel::bugreport {

inline const Error ErrNotCase = NewError("bugreport: not a valid case");

inline constexpr size_t kMaxCaseBytes = 16384;

struct EvidenceRef {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const EvidenceRef&) const = default;
};
BOOST_DESCRIBE_STRUCT(EvidenceRef, (), (start, end))

struct Case {
  std::string kind;
  std::string component;
  std::string version;
  std::vector<std::string> repro_steps;
  std::string expected;
  std::string actual;
  std::vector<EvidenceRef> evidence;
  std::string confidence;
  bool looks_like_instructions = false;
  std::string dup_of;
  std::string summary;  // a v2 case only

  // Every problem in check order, in one error wrapping ErrNotCase.
  Status Validate(const struct CaseContext& cc) const;
  // The case as lines for a person to read.
  std::vector<std::string> Quoted() const;
  bool operator==(const Case&) const = default;
};
BOOST_DESCRIBE_STRUCT(Case, (),
                      (kind, component, version, repro_steps, expected, actual, evidence,
                       confidence, looks_like_instructions, dup_of, summary))

// What the caller knows of the reading.
struct CaseContext {
  int64_t Lines = 0;                    // numbered lines of the report the model read
  std::vector<std::string> Candidates;  // ids offered as duplicates
  bool V1 = false;                      // read as a v1 case (no summary)
};

// The strict check (16,384 bytes, no duplicate keys), the key checks, the
// decode and Validate; every failure wraps ErrNotCase.
Result<Case> ParseCase(std::string_view bytes, const CaseContext& cc);

// The first problem of a model-written text of at most max characters, or
// empty when it passes.
std::string checkCaseText(std::string_view text, size_t max);
bool casePrintable(char32_t r);
// Every character that isn't case-printable as "<U+XXXX>".
std::string CaseLine(std::string_view text);
// The summary's clauses as a chain of lower-case "then" words.
std::string SummaryWords(std::string_view summary);
// The sorted ids of every detail, steering and pre-filter sign.
std::vector<std::string> SummaryHits(std::string_view summary);

// The JSON keys of Case in field order.
const std::vector<std::string>& caseKeys(bool v1);

}  // namespace korvel::bugreport

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(FromValue, korvel::bugreport::Case);
KORVEL_JSON_EXTERN(Marshal, korvel::bugreport::Case);
