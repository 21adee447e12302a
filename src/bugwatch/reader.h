// Reader: the bug watch's case reader. It sends one chat-completions
// request per report to an allowed model origin (the report as numbered
// lines in a data fence, the duplicate candidates, a strict JSON-schema
// answer format) and returns the case only when the answer passes every
// check. Every call first takes one unit of the daily call cap. A Reader
// holds no changing state: any number of threads may call Read at once.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bugreport/case.h"
#include "net/client.h"

namespace korvel::bugwatch {

// The one allowed model origin and the default model.
inline constexpr std::string_view kModelOrigin = "https://api.openai.com";
inline constexpr std::string_view kDefaultModel = "gpt-5";

// "bugwatch: the daily model-call cap is reached"; Read returns it unchanged.
inline const Error ErrDailyCap = NewError("bugwatch: the daily model-call cap is reached");

// A fault of the report, the exchange or the answer. Text: "bugwatch: read
// <Code>: <msg>"; the cause is reached only by unwrapping.
struct ReadError {
  std::string Code;  // invalid_answer, call_failed, refusal, truncated
  bool Person = false;
};

struct ReaderConfig {
  std::string Model;
  std::string Endpoint;
  std::string Effort;
  int64_t TimeoutSeconds = 0;
  int64_t DailyCap = 0;
  int64_t MaxTokens = 0;
};

class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual Result<std::string> APIKey(const Context& ctx) const = 0;
};
class CallCounter {
 public:
  virtual ~CallCounter() = default;
  // ErrDailyCap once the day's cap is used up.
  virtual Status Take(const Context& ctx) = 0;
};

// Replaces the transport in tests: requests go to `base` (an https origin
// on loopback) trusting `tls`, whatever the endpoint's host.
struct TransportOverride {
  std::string base;
  net::ClientTls tls;
};

struct Candidate {
  std::string ID;
  std::string Title;
};
struct Input {
  std::string Report;  // the report's JSON as filed
  std::vector<Candidate> Candidates;
};
struct ReadResult {
  bugreport::Case Case;
  std::vector<std::string> Lines;
};

// The settings after defaults, or the first refusal.
Result<ReaderConfig> withDefaults(ReaderConfig c);

// The report re-indented with two spaces and split into lines: "the report
// is %d bytes, not 1-%d", "the stored report isn't JSON".
Result<std::vector<std::string>> ReportLines(std::string_view report);

// The answer format's schema, built afresh on every call.
boost::json::value CaseSchema();

// The user message for the lines and candidates.
std::string userMessage(const std::vector<std::string>& lines,
                        const std::vector<Candidate>& candidates);

// What the pass needs of a reader.
class CaseReader {
 public:
  virtual ~CaseReader() = default;
  virtual const std::string& Model() const = 0;
  virtual Result<ReadResult> Read(const Context& ctx, const Input& in) const = 0;
};

class Reader final : public CaseReader {
 public:
  // "bugwatch: the reader needs a key source and a call counter" without both.
  static Result<std::unique_ptr<Reader>> New(std::shared_ptr<const KeySource> keys,
                                             std::shared_ptr<CallCounter> calls,
                                             std::optional<TransportOverride> transport,
                                             ReaderConfig cfg);
  const std::string& Model() const override { return cfg_.Model; }
  const ReaderConfig& config() const { return cfg_; }
  Result<ReadResult> Read(const Context& ctx, const Input& in) const override;

 private:
  Reader() = default;
  ReaderConfig cfg_;
  std::shared_ptr<const KeySource> keys_;
  std::shared_ptr<CallCounter> calls_;
  std::unique_ptr<net::HttpClient> http_;
};

// The answer's text, or a ReadError with Person set.
Result<std::string> answerText(std::string_view body);

}  // namespace korvel::bugwatch
